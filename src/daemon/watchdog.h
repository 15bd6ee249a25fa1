// The memory watchdog: ends the process when its live heap passes the limit.
#pragma once

#include <cstdint>
#include <functional>

#include "common/clock.h"

namespace ixsentry {

// 10^8 bytes, not 100 MiB; a heap of exactly this size is still allowed.
inline constexpr uint64_t ramLimitBytes = 100'000'000;

// Task body; never returns, and exits the process with status 1 when the
// live heap passes 100,000,000 bytes.
[[noreturn]] void enforceRAMLimit();

// The watchdog loop with its pieces passed in: measures at once and then
// after every 1-second pause; when a reading passes the limit it logs, calls
// `endProcess(1)` and returns (the real `endProcess` never returns).
void watchRAMLimit(const std::function<uint64_t()>& readLiveHeap, const Clock& clock,
                   const std::function<void(int status)>& endProcess);

}  // namespace ixsentry
