// A clock that moves only when the test says so. sleepFor advances it at once
// and records the requested pause, so code that sleeps runs without waiting.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "common/clock.h"

namespace ixsentry::testing {

class ManualClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point monotonicNow() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return monotonic_;
  }
  std::chrono::system_clock::time_point wallNow() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return wall_;
  }
  void sleepFor(std::chrono::nanoseconds duration) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    sleeps_.push_back(duration);
    monotonic_ += duration;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
  }

  void advance(std::chrono::nanoseconds duration) {
    std::lock_guard<std::mutex> lock(mutex_);
    monotonic_ += duration;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
  }
  void setWall(std::chrono::system_clock::time_point wall) {
    std::lock_guard<std::mutex> lock(mutex_);
    wall_ = wall;
  }
  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::chrono::steady_clock::time_point monotonic_{std::chrono::hours(1000)};
  mutable std::chrono::system_clock::time_point wall_{std::chrono::seconds(1'700'000'000)};
  mutable std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace ixsentry::testing
