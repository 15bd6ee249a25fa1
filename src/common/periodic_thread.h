// A task run at once and then every interval on a thread of its own, until
// stopped: the receiver's retention, its incident sweep and its
// notification sender all work this way. A long task asks stopRequested()
// between its steps, so that stopping waits for one step at most.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace ixsentry {

class PeriodicThread {
 public:
  PeriodicThread() = default;
  // Stops and joins the thread. An owner declares its PeriodicThread last,
  // so that the thread ends before anything the task uses goes.
  ~PeriodicThread();
  PeriodicThread(const PeriodicThread&) = delete;
  PeriodicThread& operator=(const PeriodicThread&) = delete;

  // Runs `task` now and then every `interval` after each run ends.
  void start(std::chrono::milliseconds interval, std::function<void()> task);
  // Wakes the thread and waits for the task's current run to end.
  void stop();
  bool stopRequested() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace ixsentry
