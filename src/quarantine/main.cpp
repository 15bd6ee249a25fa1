// ixsentry-quarantine: a pass/fail test of a new member port before it joins
// the peering LAN.
#include <unistd.h>

#include <span>
#include <string>

#include "common/write_all.h"
#include "quarantine/live_capture.h"
#include "quarantine/quarantine_run.h"
#include "upload/curl_poster.h"

int main(int argc, char** argv) {
  using namespace ixsentry;
  using namespace ixsentry::quarantine;
  const std::span<const char* const> arguments(const_cast<const char* const*>(argv) + 1,
                                               static_cast<size_t>(argc > 0 ? argc - 1 : 0));
  const CommandLine<QuarantineOptions> parsed = parseQuarantineOptions(arguments);
  if (!parsed) {
    (void)writeAll(STDERR_FILENO, "ixsentry-quarantine: " + parsed.error().message + "\n" + quarantineUsage());
    return usageErrorExitStatus;
  }
  if (std::holds_alternative<HelpRequested>(*parsed)) {
    (void)writeAll(STDOUT_FILENO, quarantineUsage());
    return quarantineExitPass;
  }
  const QuarantineOptions& options = std::get<QuarantineOptions>(*parsed);

  // Readying the HTTP client costs more than reading a small capture: only a
  // run that posts its report does it, before anything else.
  if (!options.postURL.empty()) initHttpClient();
  CurlPoster poster;
  RunContext context;
  context.showProgress = isatty(STDERR_FILENO) == 1;
  context.clock = &systemClock();
  context.poster = &poster;
  context.version = IXSENTRY_VERSION;
  context.openLive = [](const std::string& interface,
                        std::chrono::seconds duration) -> Result<std::unique_ptr<FrameSource>> {
    Result<std::unique_ptr<LiveCapture>> live = LiveCapture::open(interface, duration, systemClock());
    if (!live) return std::unexpected(live.error());
    return std::unique_ptr<FrameSource>(std::move(*live));
  };
  context.openProbe = openRawProbeSender;
  return runQuarantine(options, context);
}
