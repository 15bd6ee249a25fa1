// The memory watchdog: ends the process when its live heap passes the limit.
#pragma once

namespace ixsentry {

// Task body; never returns, and exits the process with status 1 when the
// live heap passes 100,000,000 bytes.
[[noreturn]] void enforceRAMLimit();

}  // namespace ixsentry
