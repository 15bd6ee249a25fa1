// One run of ixsentry-inspect over an open capture stream.
#pragma once

#include <string>

#include "inspect/inspect_options.h"

namespace ixsentry {

inline constexpr int inspectExitDone = 0;
inline constexpr int inspectExitUnusable = 2;  // arguments, input or output unusable
inline constexpr int inspectExitReported = 3;  // --fail-on-report and a frame would be reported

// Reads the capture on `inputFd` (pcap or pcapng, plain or gzip) to its end, writes the
// chosen form to `outputFd` and problems to `errorFd`, naming the input
// `inputName` in messages. Returns the exit status.
//
// A stream that breaks off inside a record still gets the frames and summary
// read so far, then a message and status 2: the capture was not checked to
// its end, so neither "clean" nor "reported" would be the truth.
int runInspect(const InspectOptions& options, int inputFd, const std::string& inputName, int outputFd, int errorFd);

}  // namespace ixsentry
