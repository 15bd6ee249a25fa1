// When the memory of large bodies goes back to the system. A large body,
// and what its handler made of it (records, database buffers), is freed
// into the allocator's arenas, which keep it for later: after a few rounds
// of largest uploads the receiver would hold hundreds of megabytes it no
// longer uses. Handing them back after every large body costs more than it
// saves while batches come back to back, as each next batch faults the same
// memory in again, page by page. So they are handed back once no large body
// has been held for a quiet spell: the server asks every second.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>

namespace ixsentry::receiver {

class QuietTrim {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // `trim` hands the free memory back (malloc_trim when empty); `clock`
  // tells the time (the steady clock when empty).
  QuietTrim(std::chrono::steady_clock::duration quiet, std::function<TimePoint()> clock,
            std::function<void()> trim = nullptr);

  // A large body is held from now on.
  void began();
  // A large body, and what its handler made of it, has been freed.
  void ended();
  // Hands the memory back when a large body ended since the last time, none
  // is held now and none was for the quiet spell; true when it did.
  bool poll();
  // Hands the memory back now, quiet or not.
  void trimNow();

 private:
  std::chrono::steady_clock::duration quiet_;
  std::function<TimePoint()> clock_;
  std::function<void()> trim_;
  std::mutex mutex_;
  size_t held_ = 0;
  bool pending_ = false;
  TimePoint lastEnded_{};
};

// Sets the allocator up for large bodies and what their handlers make of
// them; called once at start, before any thread is started.
void settleAllocator();

}  // namespace ixsentry::receiver
