// Rate limiter for unknown-frame samples: a token bucket on a monotonic clock.
//
// The bucket refills continuously (fractions of a token accumulate) up to its
// capacity. Time is passed in by the caller, so the bucket itself never reads
// a clock and tests can drive it with any sequence of instants.
#pragma once

#include <chrono>
#include <optional>

namespace ixsentry {

class TokenBucket {
 public:
  // Starts full, with no grant yet.
  TokenBucket(double tokensPerSecond, double capacity);

  // Takes one token at time `now`. A refusal leaves the bucket exactly as it
  // was. An instant earlier than the last grant counts as no time passed, so
  // a clock that steps back neither refills nor drains the bucket.
  bool take(std::chrono::steady_clock::time_point now);

 private:
  double rate_;
  double capacity_;
  double tokens_;
  std::optional<std::chrono::steady_clock::time_point> lastGrant_;
};

}  // namespace ixsentry
