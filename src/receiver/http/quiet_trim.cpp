#include "receiver/http/quiet_trim.h"

#include <malloc.h>

namespace ixsentry::receiver {

void settleAllocator() {
  // Each handler thread would otherwise get an arena of its own, up to
  // eight per core, and what one thread frees stays in its arena for that
  // thread: round after round of large bodies, handled by whichever threads
  // take them, each arena grew by what its turn left free, and the peak
  // with it. Two arenas keep that free memory where the next body's handler
  // finds it; only a few uploads are parsed at once anyway.
  mallopt(M_ARENA_MAX, 2);
  // A block of 128 KiB or more (a chunk of records, the parameters of a
  // statement over many rows) is a mapping of its own, handed back as it is
  // freed. Left to itself the allocator raises that size to the largest
  // such block freed so far, and later ones of that size come from the
  // arenas, where they leave holes between the small blocks around them.
  // Setting the sizes keeps them fixed; the arenas' tops go back past 1 MiB
  // free.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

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
