// The periodic thread runs its task at once, and stopping it ends the wait
// for the next run instead of sitting out the interval; a run in progress
// sees the stop and finishes first.
#include "common/periodic_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace ixsentry {
namespace {

TEST(PeriodicThread, RunsAtOnceAndStopsWithoutWaitingOutTheInterval) {
  std::mutex mutex;
  std::condition_variable ran;
  int runs = 0;
  PeriodicThread thread;
  thread.start(std::chrono::hours(24), [&] {
    std::lock_guard<std::mutex> lock(mutex);
    ++runs;
    ran.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ran.wait(lock, [&] { return runs > 0; });
  }
  EXPECT_FALSE(thread.stopRequested());
  thread.stop();  // would hang for a day if the wait ignored the stop
  EXPECT_TRUE(thread.stopRequested());
  EXPECT_EQ(runs, 1);
}

TEST(PeriodicThread, ARunInProgressSeesTheStopAndEnds) {
  std::atomic<bool> started{false};
  std::atomic<bool> sawStop{false};
  PeriodicThread thread;
  thread.start(std::chrono::milliseconds(1), [&] {
    started = true;
    while (!thread.stopRequested()) std::this_thread::yield();
    sawStop = true;
  });
  while (!started) std::this_thread::yield();
  thread.stop();
  EXPECT_TRUE(sawStop);
}

}  // namespace
}  // namespace ixsentry
