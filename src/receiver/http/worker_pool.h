// A fixed set of threads that run the receiver's handlers, so that a slow
// one (a large batch being stored, a large download being read) holds one
// thread while the connections go on being read and written by the server's
// own thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ixsentry::receiver {

class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);
  // Runs every job already posted, then ends the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> job);
  // Returns once every job posted so far has run.
  void drain();

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;
  size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace ixsentry::receiver
