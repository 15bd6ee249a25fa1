// The statistics log: one line every ten seconds with what the capture side
// and the collector did in that interval.
#pragma once

namespace ixsentry {

// Task body; never returns.
[[noreturn]] void printCounts();

}  // namespace ixsentry
