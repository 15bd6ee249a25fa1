// Finished batches waiting for an upload slot, and the bytes they hold.
//
// The collector puts batches in; a fixed number of upload threads take the
// oldest and post it. Uploads in flight are bounded by those threads, so an
// endpoint that holds connections open cannot make the daemon start a new
// thread and connection every minute. While uploads are slow or the
// endpoint is down, batches wait here; the collector makes room by dropping
// the oldest waiting one, never one already being posted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace ixsentry {

// `Item` has `size_t bytes() const`: the heap it holds while it waits and
// while it is being posted.
template <typename Item>
class UploadLine {
 public:
  // Adds a finished batch behind the others.
  void hold(Item item) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      bytes_ += item.bytes();
      waiting_.push_back(std::move(item));
    }
    ready_.notify_one();
  }

  // Removes and returns the oldest batch no upload has taken yet, or nullopt
  // when none waits.
  std::optional<Item> dropOldestWaiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_.empty()) return std::nullopt;
    Item oldest = std::move(waiting_.front());
    waiting_.pop_front();
    bytes_ -= oldest.bytes();
    return oldest;
  }

  // For upload threads: waits for the oldest batch; nullopt once stopped.
  // The batch's bytes stay counted until finished() is called with it.
  std::optional<Item> take() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return stopped_ || !waiting_.empty(); });
    if (stopped_) return std::nullopt;
    Item item = std::move(waiting_.front());
    waiting_.pop_front();
    return item;
  }
  std::optional<Item> tryTake() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_.empty()) return std::nullopt;
    Item item = std::move(waiting_.front());
    waiting_.pop_front();
    return item;
  }
  void finished(const Item& item) {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_ -= item.bytes();
  }

  // Held bytes: waiting and in flight.
  size_t bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }
  size_t waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_.size();
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    ready_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Item> waiting_;
  size_t bytes_ = 0;
  bool stopped_ = false;
};

}  // namespace ixsentry
