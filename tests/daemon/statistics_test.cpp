#include "daemon/statistics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace ixsentry {
namespace {

struct Counters {
  std::atomic<uint64_t> identified{0}, unknown{0}, dropQueue{0}, dropLimit{0}, withheld{0};
  StatisticsCounters view() { return {&identified, &unknown, &dropQueue, &dropLimit, &withheld}; }
};

TEST(Statistics, EachLineShowsTheIntervalsDeltasWithWholeRates) {
  testing::LogCapture capture;
  testing::ManualClock clock;
  Counters counters;
  StatisticsLogger logger(clock, counters.view());

  struct Interval {
    uint64_t identified, unknown, dropQueue, dropLimit;
    const char* line;
  };
  const Interval intervals[] = {
      {25, 0, 0, 0, "Identified 25 (2/s) | Unknown 0 (0/s) (Drops Q: 0 / L: 0)"},
      {9, 19, 3, 150, "Identified 9 (0/s) | Unknown 19 (1/s) (Drops Q: 3 / L: 150)"},
      {0, 0, 0, 0, "Identified 0 (0/s) | Unknown 0 (0/s) (Drops Q: 0 / L: 0)"},
      {1000, 10, 0, 7, "Identified 1000 (100/s) | Unknown 10 (1/s) (Drops Q: 0 / L: 7)"},
  };
  std::vector<std::string> expected;
  for (const Interval& interval : intervals) {
    counters.identified += interval.identified;
    counters.unknown += interval.unknown;
    counters.dropQueue += interval.dropQueue;
    counters.dropLimit += interval.dropLimit;
    logger.logNextInterval();
    expected.push_back(interval.line);
  }
  EXPECT_EQ(capture.messages(), expected);
}

TEST(Statistics, WithheldRecordsGetALineOfTheirOwnOnlyInIntervalsThatHadThem) {
  testing::LogCapture capture;
  testing::ManualClock clock;
  Counters counters;
  StatisticsLogger logger(clock, counters.view());
  counters.identified += 30;
  counters.withheld += 12;
  logger.logNextInterval();
  counters.identified += 5;
  logger.logNextInterval();
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{
                                    "Identified 30 (3/s) | Unknown 0 (0/s) (Drops Q: 0 / L: 0)",
                                    "Withheld 12 known bad packets over the storm limits",
                                    "Identified 5 (0/s) | Unknown 0 (0/s) (Drops Q: 0 / L: 0)",
                                }));
}

// Notes how many lines were out when each pause began.
class LineCountingClock final : public Clock {
 public:
  explicit LineCountingClock(const testing::LogCapture& capture) : capture_(capture) {}
  std::chrono::steady_clock::time_point monotonicNow() const override { return {}; }
  std::chrono::system_clock::time_point wallNow() const override { return {}; }
  void sleepFor(std::chrono::nanoseconds duration) const override {
    pauses.push_back({duration, capture_.lines().size()});
  }
  mutable std::vector<std::pair<std::chrono::nanoseconds, size_t>> pauses;

 private:
  const testing::LogCapture& capture_;
};

TEST(Statistics, TenSecondPauseComesBeforeEveryLine) {
  testing::LogCapture capture;
  LineCountingClock clock(capture);
  Counters counters;
  StatisticsLogger logger(clock, counters.view());
  logger.logNextInterval();
  logger.logNextInterval();
  using Pause = std::pair<std::chrono::nanoseconds, size_t>;
  EXPECT_EQ(clock.pauses, (std::vector<Pause>{{std::chrono::seconds(10), 0}, {std::chrono::seconds(10), 1}}));
  EXPECT_EQ(capture.lines().size(), 2u);
}

}  // namespace
}  // namespace ixsentry
