#include "upload/ticker.h"

#include <gtest/gtest.h>

#include "support/manual_clock.h"

namespace ixsentry {
namespace {

using std::chrono::seconds;

TEST(Ticker, FirstTickFallsOnePeriodAfterCreation) {
  testing::ManualClock clock;
  Ticker ticker(clock, seconds(60));
  auto start = clock.monotonicNow();
  EXPECT_FALSE(ticker.due(start));
  EXPECT_FALSE(ticker.due(start + seconds(59)));
  EXPECT_TRUE(ticker.due(start + seconds(60)));
  EXPECT_EQ(ticker.nextTick(), start + seconds(60));
}

TEST(Ticker, LateTakeKeepsRhythmAndDropsTicksThatPiledUp) {
  testing::ManualClock clock;
  Ticker ticker(clock, seconds(60));
  auto start = clock.monotonicNow();

  // Taken 5 s late: the next tick is still on the minute.
  ticker.take(start + seconds(65));
  EXPECT_EQ(ticker.nextTick(), start + seconds(120));

  // Three ticks fall due before one is taken: one take covers them all.
  ticker.take(start + seconds(310));
  EXPECT_FALSE(ticker.due(start + seconds(310)));
  EXPECT_EQ(ticker.nextTick(), start + seconds(360));
}

TEST(Ticker, TakeBeforeDueChangesNothing) {
  testing::ManualClock clock;
  Ticker ticker(clock, seconds(60));
  auto start = clock.monotonicNow();
  ticker.take(start + seconds(30));
  EXPECT_EQ(ticker.nextTick(), start + seconds(60));
}

}  // namespace
}  // namespace ixsentry
