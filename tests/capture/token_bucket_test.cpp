#include "capture/token_bucket.h"

#include <gtest/gtest.h>

#include <chrono>

namespace ixsentry {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using TimePoint = std::chrono::steady_clock::time_point;

const TimePoint start{hours(1000)};

// The limiter of one capture session: 10 at once, 2 per second.
TokenBucket sessionBucket() { return TokenBucket(2.0, 10.0); }

// Takes `count` tokens at `now` and says how many were granted.
int grantsAt(TokenBucket& bucket, TimePoint now, int count) {
  int granted = 0;
  for (int i = 0; i < count; ++i) granted += bucket.take(now) ? 1 : 0;
  return granted;
}

// A bucket emptied by a burst of ten at `start`.
TokenBucket drainedAtStart() {
  TokenBucket bucket = sessionBucket();
  EXPECT_EQ(grantsAt(bucket, start, 10), 10);
  return bucket;
}

TEST(TokenBucketTest, StartsFullAndGrantsTenAtOnceThenRefuses) {
  TokenBucket bucket = sessionBucket();
  EXPECT_EQ(grantsAt(bucket, start, 10), 10);
  EXPECT_FALSE(bucket.take(start));
  EXPECT_FALSE(bucket.take(start + milliseconds(499)));
}

TEST(TokenBucketTest, FirstTakeIsGrantedAtAnyInstant) {
  // With no grant yet the bucket is full, whatever the clock reads.
  TokenBucket atZero = sessionBucket();
  EXPECT_EQ(grantsAt(atZero, TimePoint{}, 11), 10);
  TokenBucket atMinimum = sessionBucket();
  EXPECT_TRUE(atMinimum.take(TimePoint::min()));
}

TEST(TokenBucketTest, RefillsOneTokenEveryHalfSecondWithFractionsAccumulating) {
  TokenBucket bucket = drainedAtStart();
  // A shortfall of exactly one nanosecond's worth is not enough.
  EXPECT_FALSE(bucket.take(start + milliseconds(500) - nanoseconds(1)));
  EXPECT_TRUE(bucket.take(start + milliseconds(500)));
  EXPECT_FALSE(bucket.take(start + milliseconds(500)));
  // Half a token at 750 ms is kept until the other half arrives.
  EXPECT_FALSE(bucket.take(start + milliseconds(750)));
  EXPECT_TRUE(bucket.take(start + milliseconds(1000)));
  // Two seconds give four tokens, not more.
  EXPECT_EQ(grantsAt(bucket, start + milliseconds(3000), 5), 4);
}

TEST(TokenBucketTest, RefillStopsAtCapacity) {
  TokenBucket bucket = drainedAtStart();
  EXPECT_EQ(grantsAt(bucket, start + hours(5), 11), 10);
  // Exactly five seconds refill the whole bucket again.
  EXPECT_EQ(grantsAt(bucket, start + hours(5) + seconds(5), 11), 10);
}

TEST(TokenBucketTest, RefusalLeavesStoredTokensAndLastGrantAlone) {
  TokenBucket bucket = drainedAtStart();
  // Refused at 250 ms with half a token available. Were the refusal to move
  // the time of the last grant, or to spend that half token, 500 ms would
  // find only half a token.
  EXPECT_FALSE(bucket.take(start + milliseconds(250)));
  EXPECT_FALSE(bucket.take(start + milliseconds(400)));
  EXPECT_TRUE(bucket.take(start + milliseconds(500)));
}

TEST(TokenBucketTest, GrantsWhenTheShortfallRefillsInUnderOneNanosecond) {
  // At 3 per second a token takes 333,333,333.3 ns: 333,333,333 ns leave a
  // shortfall worth a third of a nanosecond (granted), 333,333,332 ns one
  // worth one and a third (refused).
  TokenBucket graced(3.0, 1.0);
  ASSERT_TRUE(graced.take(start));
  EXPECT_TRUE(graced.take(start + nanoseconds(333'333'333)));

  TokenBucket tooEarly(3.0, 1.0);
  ASSERT_TRUE(tooEarly.take(start));
  EXPECT_FALSE(tooEarly.take(start + nanoseconds(333'333'332)));
}

TEST(TokenBucketTest, GraceIsMeasuredFromTheCappedAmount) {
  // Capacity just under one token, short of it by a third of a nanosecond's
  // refill at 3 per second: every take is granted though the bucket never
  // holds a whole token.
  TokenBucket justUnderOne(3.0, 1.0 - 1e-9);
  EXPECT_TRUE(justUnderOne.take(start));
  EXPECT_TRUE(justUnderOne.take(start + seconds(1)));
  // Short of it by two nanoseconds' refill: never granted.
  TokenBucket wellUnderOne(3.0, 1.0 - 6e-9);
  EXPECT_FALSE(wellUnderOne.take(start));
}

TEST(TokenBucketTest, ClockGoingBackwardsCountsAsNoTimePassed) {
  TokenBucket bucket = sessionBucket();
  ASSERT_EQ(grantsAt(bucket, start, 9), 9);
  // One token is left. An earlier instant must neither refill nor drain.
  EXPECT_TRUE(bucket.take(start - seconds(10)));
  EXPECT_FALSE(bucket.take(start - seconds(20)));
  // The grant at start - 10 s is the new time of the last grant.
  EXPECT_FALSE(bucket.take(start - seconds(10) + milliseconds(499)));
  EXPECT_TRUE(bucket.take(start - seconds(10) + milliseconds(500)));
}

TEST(TokenBucketTest, ExtremeInstantsDoNotOverflow) {
  TokenBucket bucket = sessionBucket();
  ASSERT_EQ(grantsAt(bucket, TimePoint::min(), 10), 10);
  EXPECT_EQ(grantsAt(bucket, TimePoint::max(), 11), 10);
  EXPECT_FALSE(bucket.take(TimePoint::min()));
}

}  // namespace
}  // namespace ixsentry
