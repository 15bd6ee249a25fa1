#include "daemon/watchdog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "common/heap_usage.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace ixsentry {
namespace {

struct WatchdogRun {
  std::vector<std::string> messages;
  std::vector<std::chrono::nanoseconds> sleeps;
  std::vector<int> exitStatuses;
  size_t readingsTaken = 0;
};

// Runs the watchdog over scripted heap readings; the last reading must pass
// the limit, or the run would go on past the script.
WatchdogRun watchReadings(const std::vector<uint64_t>& readings) {
  testing::LogCapture capture;
  testing::ManualClock clock;
  WatchdogRun run;
  watchRAMLimit(
      [&] {
        EXPECT_LT(run.readingsTaken, readings.size()) << "watchdog read past the script";
        return readings.at(std::min(run.readingsTaken++, readings.size() - 1));
      },
      clock, [&](int status) { run.exitStatuses.push_back(status); });
  run.messages = capture.messages();
  run.sleeps = clock.sleeps();
  return run;
}

TEST(Watchdog, ExactlyTheLimitPassesAndOneByteMoreEndsAtTheNextReading) {
  WatchdogRun run = watchReadings({ramLimitBytes - 1, ramLimitBytes, ramLimitBytes, ramLimitBytes + 1});
  EXPECT_EQ(run.readingsTaken, 4u);
  EXPECT_EQ(run.sleeps, std::vector<std::chrono::nanoseconds>(3, std::chrono::seconds(1)));
  EXPECT_EQ(run.exitStatuses, std::vector<int>{1});
  EXPECT_EQ(run.messages, (std::vector<std::string>{"Enforcing a 100MB limit on this processing",
                                                    "RAM usage too high, ending process"}));
}

TEST(Watchdog, HeapOverTheLimitAtStartEndsBeforeTheFirstPause) {
  // 100 MiB is well over the decimal limit.
  WatchdogRun run = watchReadings({100ull << 20});
  EXPECT_TRUE(run.sleeps.empty());
  EXPECT_EQ(run.exitStatuses, std::vector<int>{1});
  EXPECT_EQ(run.messages, (std::vector<std::string>{"Enforcing a 100MB limit on this processing",
                                                    "RAM usage too high, ending process"}));
}

void* volatile heldAllocation = nullptr;

// Sanitizers bring their own allocator, which the C library's heap
// statistics do not see, so real-heap readings mean nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool heapStatisticsSeeAllocations = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool heapStatisticsSeeAllocations = false;
#else
constexpr bool heapStatisticsSeeAllocations = true;
#endif
#else
constexpr bool heapStatisticsSeeAllocations = true;
#endif

TEST(WatchdogDeathTest, RealHeapPastTheLimitEndsTheWholeProcessWithStatusOne) {
  if (!heapStatisticsSeeAllocations) GTEST_SKIP() << "heap statistics do not see a sanitizer's allocator";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(60);  // a watchdog that never fires fails the test by signal instead of hanging it
        std::thread(enforceRAMLimit).detach();
        heldAllocation = std::malloc(150'000'000);
        // This thread stays blocked: only the watchdog can end the process.
        for (;;) pause();
      },
      ::testing::ExitedWithCode(1),
      "Enforcing a 100MB limit on this processing\n.*RAM usage too high, ending process\n");
}

TEST(LiveHeap, CountsHeldAllocationsAndFallsWhenTheyAreFreed) {
  if (!heapStatisticsSeeAllocations) GTEST_SKIP() << "heap statistics do not see a sanitizer's allocator";
  uint64_t before = liveHeapBytes();
  // One large block (mapped on its own) and many small ones (from the arena).
  void* large = std::malloc(50'000'000);
  std::vector<void*> small;
  for (int i = 0; i < 10'000; ++i) small.push_back(std::malloc(1000));
  heldAllocation = large;
  uint64_t held = liveHeapBytes();
  EXPECT_GE(held, before + 60'000'000);

  for (void* block : small) std::free(block);
  std::free(large);
  heldAllocation = nullptr;
  EXPECT_LT(liveHeapBytes(), before + 1'000'000);
}

}  // namespace
}  // namespace ixsentry
