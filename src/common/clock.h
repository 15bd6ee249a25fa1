// Time as the daemon sees it. Everything that waits or reads the time takes a
// Clock, so that tests can drive time by hand instead of sleeping.
#pragma once

#include <chrono>

namespace ixsentry {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic reading: for elapsed time (token bucket, tickers).
  virtual std::chrono::steady_clock::time_point monotonicNow() const = 0;
  // Wall clock: for timestamps that leave the process.
  virtual std::chrono::system_clock::time_point wallNow() const = 0;
  virtual void sleepFor(std::chrono::nanoseconds duration) const = 0;
};

// The real clocks of the host.
Clock& systemClock();

}  // namespace ixsentry
