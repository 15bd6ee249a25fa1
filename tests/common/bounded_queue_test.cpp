#include "common/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ixsentry {
namespace {

TEST(BoundedQueue, OfferDropsWhenFullAndKeepsOrder) {
  BoundedQueue<int> queue(3);
  EXPECT_TRUE(queue.offer(1));
  EXPECT_TRUE(queue.offer(2));
  EXPECT_TRUE(queue.offer(3));
  EXPECT_FALSE(queue.offer(4));
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue.tryTake(), 1);
  EXPECT_TRUE(queue.offer(5));
  EXPECT_EQ(queue.tryTake(), 2);
  EXPECT_EQ(queue.tryTake(), 3);
  EXPECT_EQ(queue.tryTake(), 5);
  EXPECT_EQ(queue.tryTake(), std::nullopt);
}

TEST(BoundedQueue, PutWaitsWhileFullUntilTheConsumerTakes) {
  BoundedQueue<int> queue(1);
  queue.put(1);
  std::atomic<bool> secondPutDone{false};
  std::thread producer([&] {
    queue.put(2);
    secondPutDone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(secondPutDone.load());
  EXPECT_EQ(queue.take(), 1);
  producer.join();
  EXPECT_TRUE(secondPutDone.load());
  EXPECT_EQ(queue.take(), 2);
}

TEST(BoundedQueue, SharedHubWakesOneConsumerForEitherQueue) {
  auto hub = std::make_shared<EventHub>();
  BoundedQueue<int> knownBad(10, hub);
  BoundedQueue<int> unknown(100, hub);
  constexpr int perProducer = 500;
  std::thread a([&] {
    for (int i = 0; i < perProducer; ++i) knownBad.put(i);
  });
  std::thread b([&] {
    for (int i = 0; i < perProducer; ++i)
      while (!unknown.offer(i)) std::this_thread::yield();
  });
  int lastA = -1, lastB = -1, taken = 0;
  while (taken < 2 * perProducer) {
    std::unique_lock<std::mutex> lock(hub->mutex);
    hub->itemArrived.wait(lock, [&] { return knownBad.hasItemsLocked() || unknown.hasItemsLocked(); });
    if (auto v = knownBad.takeLocked(lock)) {
      EXPECT_EQ(*v, lastA + 1);
      lastA = *v;
      ++taken;
    }
    if (auto v = unknown.takeLocked(lock)) {
      EXPECT_EQ(*v, lastB + 1);
      lastB = *v;
      ++taken;
    }
  }
  a.join();
  b.join();
  EXPECT_EQ(lastA, perProducer - 1);
  EXPECT_EQ(lastB, perProducer - 1);
}

}  // namespace
}  // namespace ixsentry
