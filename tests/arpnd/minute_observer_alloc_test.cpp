// Every captured frame passes through the observation step: once a minute of
// the LAN's traffic has grown its storage, the next minute of the same
// traffic (decoding, counting and examples included) allocates nothing.
// Linked with the allocation counter, which replaces the global operator new.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arpnd/arpnd_frames.h"
#include "arpnd/minute_observer.h"
#include "support/allocation_counter.h"
#include "support/frame_builder.h"

namespace ixsentry::arpnd {
namespace {

using namespace ixsentry::testing::arpnd;
using ixsentry::testing::hexBytes;

TEST(MinuteObserverAllocationTest, ASecondMinuteOfTheSameTrafficDoesNotAllocate) {
  std::vector<std::vector<uint8_t>> frames;
  for (int host = 1; host < 200; ++host) {
    char ip[9];
    std::snprintf(ip, sizeof ip, "c00002%02x", host);
    frames.push_back(hexBytes(ethernet(broadcast, macA, "0806") + arp(1, macA, "c0000201", "000000000000", ip)));
    frames.push_back(hexBytes(ethernet(macA, macB, "8100 0064 0806") + arp(2, macB, ip, macA, "c0000201")));
  }
  frames.push_back(hexBytes(ethernet("3333ff000002", macA, "86dd") + ipv6("0020", host1, solicited2) +
                            "8700 0000 00000000 " + host2 + sourceLinkLayer(macA)));
  frames.push_back(hexBytes(ethernet("333300000001", macB, "86dd") + ipv6("0020", host2, allNodes) +
                            "8800 0000 20000000 " + host2 + targetLinkLayer(macB)));
  frames.push_back(hexBytes(ethernet(broadcast, macA, "0806") + "0001"));  // cut short
  MinuteObserver observer;
  NeighbourDocument document;
  for (int round = 0; round < 5; ++round) {
    for (const auto& frame : frames) observer.observe({1'700'000'040, 0, 0}, frame);
  }
  observer.takeMinute(document);

  const uint64_t before = testing::allocationsSoFar();
  for (int round = 0; round < 5; ++round) {
    for (const auto& frame : frames) observer.observe({1'700'000'100, 0, 0}, frame);
  }
  EXPECT_EQ(testing::allocationsSoFar() - before, 0u);
  EXPECT_EQ(observer.keys(), 404u);  // 203 claims, 199 queries, 2 sources
}

}  // namespace
}  // namespace ixsentry::arpnd
