// Bounded FIFO queues between the capture workers (many producers) and the
// collector (one consumer).
//
// Several queues can share one EventHub: they then guard their contents with
// the hub's mutex and signal the hub's condition variable whenever an item
// arrives, so the collector can wait on both queues and on its timers with a
// single wait_until on that one condition variable.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace ixsentry {

struct EventHub {
  std::mutex mutex;
  // Signalled when an item arrives on any queue of this hub (or a producer
  // of other events, such as a test, wants the consumer to look again).
  std::condition_variable itemArrived;

  void wake() {
    { std::lock_guard<std::mutex> lock(mutex); }
    itemArrived.notify_all();
  }
};

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity, std::shared_ptr<EventHub> hub = std::make_shared<EventHub>())
      : capacity_(capacity), hub_(std::move(hub)) {}

  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Appends `item`, waiting while the queue is full. Used where losing an item
  // is worse than slowing the producer down.
  void put(T item) {
    std::unique_lock<std::mutex> lock(hub_->mutex);
    notFull_.wait(lock, [&] { return items_.size() < capacity_; });
    items_.push_back(std::move(item));
    lock.unlock();
    hub_->itemArrived.notify_all();
  }

  // Appends `item` when there is room and never waits. Returns false, and
  // drops the item, when the queue is full.
  bool offer(T item) {
    std::unique_lock<std::mutex> lock(hub_->mutex);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    lock.unlock();
    hub_->itemArrived.notify_all();
    return true;
  }

  // Removes and returns the oldest item, if any, without waiting.
  std::optional<T> tryTake() {
    std::unique_lock<std::mutex> lock(hub_->mutex);
    return takeLocked(lock);
  }

  // Waits until an item is there and removes it.
  T take() {
    std::unique_lock<std::mutex> lock(hub_->mutex);
    hub_->itemArrived.wait(lock, [&] { return !items_.empty(); });
    return *takeLocked(lock);
  }

  // For a consumer that holds the hub's mutex (waiting on several sources).
  bool hasItemsLocked() const { return !items_.empty(); }
  std::optional<T> takeLocked(std::unique_lock<std::mutex>& lock) {
    (void)lock;
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return item;
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(hub_->mutex);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }
  EventHub& hub() const { return *hub_; }

 private:
  const size_t capacity_;
  std::shared_ptr<EventHub> hub_;
  std::condition_variable notFull_;
  std::deque<T> items_;
};

}  // namespace ixsentry
