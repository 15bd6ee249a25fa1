// Rate limiter for unknown-frame samples: a token bucket on a monotonic clock.
#pragma once

#include <chrono>
#include <optional>

namespace ixsentry {

class TokenBucket {
 public:
  // Starts full, with no grant yet.
  TokenBucket(double tokensPerSecond, double capacity);

  // Takes one token at time `now`. A refusal leaves the bucket exactly as it
  // was.
  bool take(std::chrono::steady_clock::time_point now);

 private:
  double rate_;
  double capacity_;
  double tokens_;
  std::optional<std::chrono::steady_clock::time_point> lastGrant_;
};

}  // namespace ixsentry
