// ixsentry-inspect: what ixsentry would say about a capture, offline, with
// the daemon's own decoder and rule table.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <string>

#include "common/write_all.h"
#include "inspect/inspect_options.h"
#include "inspect/inspect_run.h"

namespace {

// Usage and error texts: a failed write has nowhere left to be reported.
void writeText(int fd, const std::string& text) { (void)ixsentry::writeAll(fd, text); }

}  // namespace

int main(int argc, char** argv) {
  using namespace ixsentry;
  const std::span<const char* const> arguments(const_cast<const char* const*>(argv) + 1,
                                               static_cast<size_t>(argc > 0 ? argc - 1 : 0));
  const CommandLine<InspectOptions> parsed = parseInspectOptions(arguments);
  if (!parsed) {
    writeText(STDERR_FILENO, "ixsentry-inspect: " + parsed.error().message + "\n" + inspectUsage());
    return usageErrorExitStatus;
  }
  if (std::holds_alternative<HelpRequested>(*parsed)) {
    writeText(STDOUT_FILENO, inspectUsage());
    return inspectExitDone;
  }
  const InspectOptions& options = std::get<InspectOptions>(*parsed);

  if (options.file.empty()) return runInspect(options, STDIN_FILENO, "standard input", STDOUT_FILENO, STDERR_FILENO);

  const int fd = ::open(options.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    writeText(STDERR_FILENO, "ixsentry-inspect: cannot open " + options.file + ": " + std::strerror(errno) + "\n");
    return inspectExitUnusable;
  }
  const int status = runInspect(options, fd, options.file, STDOUT_FILENO, STDERR_FILENO);
  ::close(fd);
  return status;
}
