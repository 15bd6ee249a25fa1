// How many uploads are parsed at once. Parsing a batch costs memory of a few
// times its body, so only a few run together; a few more wait for a turn,
// and past that an upload is turned away at once (503, the daemon posts it
// again later) rather than holding a handler thread in a long line.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace ixsentry::receiver {

class ParseGate {
 public:
  ParseGate(size_t parsers, size_t waiting) : parsers_(parsers), waitingLimit_(waiting) {}

  // A turn, held until the Turn goes; empty when the line is too long.
  class Turn {
   public:
    Turn() = default;
    explicit Turn(ParseGate* gate) : gate_(gate) {}
    Turn(Turn&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (gate_) gate_->leave();
    }
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    ParseGate* gate_ = nullptr;
  };

  Turn enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (active_ >= parsers_) {
      if (waiting_ >= waitingLimit_) return Turn();
      ++waiting_;
      free_.wait(lock, [this] { return active_ < parsers_; });
      --waiting_;
    }
    ++active_;
    return Turn(this);
  }

 private:
  void leave() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --active_;
    }
    free_.notify_one();
  }

  std::mutex mutex_;
  std::condition_variable free_;
  size_t parsers_;
  size_t waitingLimit_;
  size_t active_ = 0;
  size_t waiting_ = 0;
};

}  // namespace ixsentry::receiver
