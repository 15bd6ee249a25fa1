#include "capture/token_bucket.h"

#include <algorithm>
#include <cstdint>

namespace ixsentry {
namespace {

constexpr double nanosecondsPerSecond = 1e9;

// Nanoseconds from `earlier` to `later`, 0 when `later` is not after it. The
// subtraction runs on unsigned values so that instants far apart (the
// extremes of the clock's range) cannot overflow.
uint64_t nanosecondsBetween(std::chrono::steady_clock::time_point earlier,
                            std::chrono::steady_clock::time_point later) {
  const int64_t from = std::chrono::duration_cast<std::chrono::nanoseconds>(earlier.time_since_epoch()).count();
  const int64_t to = std::chrono::duration_cast<std::chrono::nanoseconds>(later.time_since_epoch()).count();
  if (to <= from) return 0;
  return static_cast<uint64_t>(to) - static_cast<uint64_t>(from);
}

}  // namespace

TokenBucket::TokenBucket(double tokensPerSecond, double capacity)
    : rate_(tokensPerSecond), capacity_(capacity), tokens_(capacity) {}

bool TokenBucket::take(std::chrono::steady_clock::time_point now) {
  // `available` is what the bucket holds at `now`, capped at the capacity. A
  // request is granted when a whole token is there, and also when the missing
  // fraction would refill in less than one nanosecond, that is when
  // `available` plus one more nanosecond of refill passes one token. The
  // uncapped case computes that sum from the elapsed whole nanoseconds plus
  // one instead of adding a tiny fraction to `available`, so the boundary is
  // exact: a shortfall of exactly one nanosecond is refused, not left to
  // rounding.
  double available = capacity_;
  double availableOneNanosecondLater = capacity_ + rate_ / nanosecondsPerSecond;
  if (lastGrant_.has_value()) {
    const double elapsed = static_cast<double>(nanosecondsBetween(*lastGrant_, now));
    const double refilled = tokens_ + rate_ * (elapsed / nanosecondsPerSecond);
    if (refilled < capacity_) {
      available = refilled;
      availableOneNanosecondLater = tokens_ + rate_ * ((elapsed + 1.0) / nanosecondsPerSecond);
    }
  }

  const bool granted = available - 1.0 >= 0.0 || availableOneNanosecondLater > 1.0;
  if (!granted) return false;
  tokens_ = available - 1.0;
  lastGrant_ = now;
  return true;
}

}  // namespace ixsentry
