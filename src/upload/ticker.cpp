#include "upload/ticker.h"

namespace ixsentry {

Ticker::Ticker(const Clock& clock, std::chrono::nanoseconds period)
    : period_(period > std::chrono::nanoseconds::zero() ? period : std::chrono::nanoseconds(1)),
      nextTick_(clock.monotonicNow() + period_) {}

void Ticker::take(std::chrono::steady_clock::time_point now) {
  if (now < nextTick_) return;
  // Every tick that fell due up to `now` is covered by this one take.
  auto missed = (now - nextTick_) / period_;
  nextTick_ += (missed + 1) * period_;
}

}  // namespace ixsentry
