// The reading connections of a store: a few, each used by one request at a
// time, so that a slow page (a year's overview) does not hold up a quick one
// (/metrics, one MAC's frames) the way a single reading connection would.
// A request borrows a connection for one statement and waits only when all
// are in use. Slots start empty: the backend opens a connection in a slot
// the first time it is lent, and again should it break, so an idle receiver
// keeps one or two.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace ixsentry::receiver {

template <typename Connection>
class ConnectionPool {
 public:
  explicit ConnectionPool(size_t size) : slots_(size, nullptr) {
    for (size_t i = size; i > 0; --i) free_.push_back(i - 1);
  }
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // A slot lent to one thread until the lease goes out of scope.
  class Lease {
   public:
    Lease(ConnectionPool& pool, size_t slot) : pool_(pool), slot_(slot) {}
    ~Lease() { pool_.giveBack(slot_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    // The slot's connection: null until the backend opens one there.
    Connection*& connection() { return pool_.slots_[slot_]; }

   private:
    ConnectionPool& pool_;
    size_t slot_;
  };

  // Waits for a free slot. The most recently returned one is lent first, so
  // that a light load keeps using the connections already open (and their
  // warm caches).
  Lease borrow() {
    std::unique_lock<std::mutex> lock(mutex_);
    returned_.wait(lock, [this] { return !free_.empty(); });
    const size_t slot = free_.back();
    free_.pop_back();
    return Lease(*this, slot);
  }

  // Each connection opened, for closing them; no lease may be out.
  template <typename Close>
  void closeAll(Close close) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Connection*& connection : slots_) {
      if (connection != nullptr) close(connection);
      connection = nullptr;
    }
  }

  size_t size() const { return slots_.size(); }

 private:
  void giveBack(size_t slot) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      free_.push_back(slot);
    }
    returned_.notify_one();
  }

  std::vector<Connection*> slots_;
  std::vector<size_t> free_;  // under mutex_
  std::mutex mutex_;
  std::condition_variable returned_;
};

}  // namespace ixsentry::receiver
