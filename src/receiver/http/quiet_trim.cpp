#include "receiver/http/quiet_trim.h"

#include <malloc.h>

namespace ixsentry::receiver {

QuietTrim::QuietTrim(std::chrono::steady_clock::duration quiet, std::function<TimePoint()> clock,
                     std::function<void()> trim)
    : quiet_(quiet), clock_(std::move(clock)), trim_(std::move(trim)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  if (!trim_) trim_ = [] { malloc_trim(0); };
}

void QuietTrim::began() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++held_;
}

void QuietTrim::ended() {
  const TimePoint now = clock_();
  std::lock_guard<std::mutex> lock(mutex_);
  if (held_ > 0) --held_;
  pending_ = true;
  lastEnded_ = now;
}

bool QuietTrim::poll() {
  const TimePoint now = clock_();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pending_ || held_ > 0 || now - lastEnded_ < quiet_) return false;
    pending_ = false;
  }
  // Outside the lock: a body that begins or ends meanwhile waits for nothing.
  trim_();
  return true;
}

void QuietTrim::trimNow() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (held_ == 0) pending_ = false;
  }
  trim_();
}

}  // namespace ixsentry::receiver
