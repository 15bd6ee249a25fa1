// A periodic timer for the collector's batch rhythm, read on a Clock so that
// tests can move time by hand.
#pragma once

#include <chrono>

#include "common/clock.h"

namespace ixsentry {

// Ticks every `period` from the moment it is made. It is polled rather than
// signalling: the collector asks whether a tick is due and when the next one
// falls, and takes a due tick when it handles it. At most one tick is ever
// pending; ticks that fall due while one is pending are dropped, and the next
// tick after a take keeps to the original rhythm (a late take does not shift
// the schedule, and a long stall does not release a burst of ticks).
class Ticker {
 public:
  Ticker(const Clock& clock, std::chrono::nanoseconds period);

  bool due(std::chrono::steady_clock::time_point now) const { return now >= nextTick_; }
  std::chrono::steady_clock::time_point nextTick() const { return nextTick_; }

  // Takes the pending tick. Call only when due(now).
  void take(std::chrono::steady_clock::time_point now);

 private:
  std::chrono::nanoseconds period_;
  std::chrono::steady_clock::time_point nextTick_;
};

}  // namespace ixsentry
