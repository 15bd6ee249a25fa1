// One run of ixsentry-quarantine: the member and profile from the options,
// frames from a capture file or a live capture (with the probe), and the
// report in the forms asked for.
#pragma once

#include <functional>
#include <memory>

#include "common/clock.h"
#include "quarantine/check_names.h"
#include "quarantine/frame_source.h"
#include "quarantine/probe_sender.h"
#include "quarantine/quarantine_options.h"
#include "upload/http_poster.h"

namespace ixsentry::quarantine {

inline constexpr int quarantineExitPass = 0;
inline constexpr int quarantineExitWarn = 1;
inline constexpr int quarantineExitUnusable = 2;  // bad usage, unreadable input or profile
inline constexpr int quarantineExitFail = 3;

int exitStatusOf(Verdict verdict);

// What a run needs besides its options; the program passes the real ones,
// tests their own.
struct RunContext {
  int outputFd = 1;
  int errorFd = 2;
  // Progress lines on errorFd (when it is a terminal).
  bool showProgress = false;
  const Clock* clock = nullptr;
  HttpPoster* poster = nullptr;
  std::string version;
  std::function<Result<std::unique_ptr<FrameSource>>(const std::string& interface, std::chrono::seconds duration)>
      openLive;
  std::function<Result<std::unique_ptr<ProbeSender>>(const std::string& interface)> openProbe;
};

// The member as the options name it: MACs and addresses given, or taken
// from the member export; its LAN prefixes from the exchange table and
// --lan-prefix.
Result<Member> memberFromOptions(const QuarantineOptions& options);

int runQuarantine(const QuarantineOptions& options, RunContext& context);

}  // namespace ixsentry::quarantine
