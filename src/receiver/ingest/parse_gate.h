// How many uploads are parsed at once. Parsing a JSON batch costs memory of
// a few times its body, so only a few run together, and of the large ones
// only one: a few largest JSON batches parsed side by side would hold
// several times the body budget. The batches are stored one at a time all
// the same, so this costs little. A few more wait for a turn, and past that
// an upload is turned away at once (503, the daemon posts it again later)
// rather than holding a handler thread in a long line.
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
    Turn(ParseGate* gate, bool large) : gate_(gate), large_(large) {}
    Turn(Turn&& other) noexcept : gate_(other.gate_), large_(other.large_) { other.gate_ = nullptr; }
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (gate_) gate_->leave(large_);
    }
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    ParseGate* gate_ = nullptr;
    bool large_ = false;
  };

  // A turn for an upload; a `large` one also waits until no other large one
  // holds a turn.
  Turn enter(bool large = false) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto free = [this, large] { return active_ < parsers_ && !(large && largeActive_); };
    if (!free()) {
      if (waiting_ >= waitingLimit_) return Turn();
      ++waiting_;
      free_.wait(lock, free);
      --waiting_;
    }
    ++active_;
    if (large) largeActive_ = true;
    return Turn(this, large);
  }

 private:
  void leave(bool large) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --active_;
      if (large) largeActive_ = false;
    }
    // Waiters wait for different things (any turn, or the large one).
    free_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable free_;
  size_t parsers_;
  size_t waitingLimit_;
  size_t active_ = 0;
  size_t waiting_ = 0;
  bool largeActive_ = false;
};

}  // namespace ixsentry::receiver
