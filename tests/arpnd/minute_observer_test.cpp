// The observation step: which claims, queries and frame counts a minute of
// frames makes, and how the minute holds to its limits in a storm.
#include "arpnd/minute_observer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "arpnd/arpnd_frames.h"
#include "decoder/mac_text.h"
#include "support/frame_builder.h"

namespace ixsentry::arpnd {
namespace {

using namespace ixsentry::testing::arpnd;
using ixsentry::testing::hexBytes;

CaptureTime at(int64_t second) { return CaptureTime{1'700'000'040 + second, 0, 0}; }

std::string claimsText(const NeighbourDocument& document) {
  std::string out;
  for (const NeighbourClaim& claim : document.claims) {
    out += claim.address.text() + " " + macText(claim.mac) + " " + std::string(claimKindText(claim.kind)) + " " +
           std::to_string(claim.count) + "\n";
  }
  return out;
}

std::string queriesText(const NeighbourDocument& document) {
  std::string out;
  for (const NeighbourQuery& query : document.queries) {
    out += query.target.text() + " " + macText(query.querier) + " " + std::to_string(query.count) + "\n";
  }
  return out;
}

TEST(MinuteObserverTest, TurnsFramesIntoClaimsQueriesAndCounts) {
  const std::vector<std::string> frames = {
      // request from A for .2, twice: A claims .1 and asks for .2
      ethernet(broadcast, macA, "0806") + arp(1, macA, "c0000201", "000000000000", "c0000202"),
      ethernet(broadcast, macA, "0806") + arp(1, macA, "c0000201", "000000000000", "c0000202"),
      // B answers, tagged
      ethernet(macA, macB, "8100 0064 0806") + arp(2, macB, "c0000202", macA, "c0000201"),
      // B announces .2 (gratuitous request), and probes for .9 from 0.0.0.0
      ethernet(broadcast, macB, "0806") + arp(1, macB, "c0000202", "000000000000", "c0000202"),
      ethernet(broadcast, macB, "0806") + arp(1, macB, "00000000", "000000000000", "c0000209"),
      // A solicits 2001:db8::2 with its link-layer address; DAD from ::
      ethernet("3333ff000002", macA, "86dd") + ipv6("0020", host1, solicited2) + "8700 0000 00000000 " + host2 +
          sourceLinkLayer(macA),
      ethernet("3333ff000002", macB, "86dd") + ipv6("0018", unspecified6, solicited2) + "8700 0000 00000000 " + host2,
      // B advertises 2001:db8::2 with its target link-layer address
      ethernet("333300000001", macB, "86dd") + ipv6("0020", host2, allNodes) + "8800 0000 20000000 " + host2 +
          targetLinkLayer(macB),
      // a malformed ARP frame still counts for its source
      ethernet(broadcast, macA, "0806") + arp(3, macA, "c0000201", "000000000000", "c0000202"),
  };
  MinuteObserver observer;
  for (size_t i = 0; i < frames.size(); ++i) observer.observe(at(static_cast<int64_t>(i)), hexBytes(frames[i]));
  EXPECT_EQ(observer.tally().malformed, 1u);
  NeighbourDocument document;
  observer.takeMinute(document);
  EXPECT_EQ(claimsText(document),
            "192.0.2.1 02:00:00:00:00:01 arp-request 2\n"
            "192.0.2.2 02:00:00:00:00:02 arp-reply 1\n"
            "192.0.2.2 02:00:00:00:00:02 gratuitous-arp 1\n"
            "2001:db8::1 02:00:00:00:00:01 ns-source 1\n"
            "2001:db8::2 02:00:00:00:00:02 na 1\n");
  EXPECT_EQ(queriesText(document),
            "192.0.2.2 02:00:00:00:00:01 2\n"
            "192.0.2.9 02:00:00:00:00:02 1\n"
            "2001:db8::2 02:00:00:00:00:01 1\n"
            "2001:db8::2 02:00:00:00:00:02 1\n");
  ASSERT_EQ(document.frames.size(), 2u);
  const NeighbourFrameCounts& a = document.frames[0];
  EXPECT_EQ(a.mac, (MACAddress{2, 0, 0, 0, 0, 1}));
  EXPECT_EQ(std::tuple(a.broadcast, a.multicast, a.arp, a.nd), std::tuple(3u, 1u, 2u, 1u));
  const NeighbourFrameCounts& b = document.frames[1];
  EXPECT_EQ(std::tuple(b.broadcast, b.multicast, b.arp, b.nd), std::tuple(2u, 2u, 3u, 2u));
  // The first claim keeps both frames whole, with their times.
  const NeighbourClaim& first = document.claims[0];
  ASSERT_EQ(first.examples.size(), 2u);
  EXPECT_EQ(first.first, at(0));
  EXPECT_EQ(first.last, at(1));
  EXPECT_EQ(first.examples[1].time, at(1));
  const std::vector<uint8_t> frame = hexBytes(frames[1]);
  EXPECT_EQ(first.examples[1].data, std::string(frame.begin(), frame.end()));
  EXPECT_EQ(document.dropped, 0u);

  // The next minute starts empty.
  observer.takeMinute(document);
  EXPECT_TRUE(document.claims.empty() && document.queries.empty() && document.frames.empty());
}

TEST(MinuteObserverTest, KeepsThreeExamplesAndSkipsItsOwnProbes) {
  const MACAddress own{2, 0, 0, 0, 0, 1};
  MinuteObserver observer;
  observer.setOwnMACs({own});
  const std::vector<uint8_t> request =
      hexBytes(ethernet(broadcast, macA, "0806") + arp(1, macA, "c0000201", "000000000000", "c0000202"));
  for (int i = 0; i < 5; ++i) observer.observe(at(i), request);
  NeighbourDocument document;
  observer.takeMinute(document);
  ASSERT_EQ(document.claims.size(), 1u);
  EXPECT_EQ(document.claims[0].count, 5u);
  EXPECT_EQ(document.claims[0].examples.size(), 3u);
  EXPECT_EQ(document.claims[0].last, at(4));
  EXPECT_TRUE(document.queries.empty());
}

// The routers' reachability checks of the sensor ask for its own addresses:
// no query (nobody else's address is left out, and a claim of the sensor's
// address by another MAC is still seen).
TEST(MinuteObserverTest, AskingForTheSensorsOwnAddressesIsNoQuery) {
  MinuteObserver observer;
  observer.setOwnAddresses({*IPAddress::parse("192.0.2.2"), *IPAddress::parse("2001:db8::2")});
  const std::vector<std::string> frames = {
      ethernet(broadcast, macA, "0806") + arp(1, macA, "c0000201", "000000000000", "c0000202"),
      ethernet(broadcast, macA, "0806") + arp(1, macA, "c0000201", "000000000000", "c0000209"),
      ethernet("3333ff000002", macA, "86dd") + ipv6("0020", host1, solicited2) + "8700 0000 00000000 " + host2 +
          sourceLinkLayer(macA),
      ethernet(broadcast, macB, "0806") + arp(1, macB, "c0000202", "000000000000", "c0000202"),
  };
  for (size_t i = 0; i < frames.size(); ++i) observer.observe(at(static_cast<int64_t>(i)), hexBytes(frames[i]));
  NeighbourDocument document;
  observer.takeMinute(document);
  EXPECT_EQ(queriesText(document), "192.0.2.9 02:00:00:00:00:01 1\n");
  EXPECT_EQ(claimsText(document),
            "192.0.2.1 02:00:00:00:00:01 arp-request 2\n"
            "2001:db8::1 02:00:00:00:00:01 ns-source 1\n"
            "192.0.2.2 02:00:00:00:00:02 gratuitous-arp 1\n");
}

// A storm of requests from ever new addresses: the minute stops at its key
// limit, or at its heap budget, and counts the rest as dropped, while keys
// it holds go on counting.
TEST(MinuteObserverTest, HoldsToItsKeyLimitAndHeapBudget) {
  struct Limits {
    ObserverLimits limits;
    size_t maximumKeys;
  };
  for (const Limits& c : {Limits{{1000, 64'000'000}, 1000}, Limits{{1'000'000, 200'000}, 5000}}) {
    MinuteObserver observer(c.limits);
    const std::vector<uint8_t> known =
        hexBytes(ethernet(broadcast, macB, "0806") + arp(1, macB, "c0000202", "000000000000", "c0000203"));
    observer.observe(at(0), known);
    std::vector<uint8_t> frame =
        hexBytes(ethernet(broadcast, macA, "0806") + arp(1, macA, "0a000000", "000000000000", "c0000202"));
    const uint64_t storm = 20'000;
    for (uint32_t i = 0; i < storm; ++i) {
      frame[14 + 15] = static_cast<uint8_t>(i >> 16);  // the sender address, 10.x.y.z
      frame[14 + 16] = static_cast<uint8_t>(i >> 8);
      frame[14 + 17] = static_cast<uint8_t>(i);
      observer.observe(at(1), frame);
      EXPECT_LE(observer.heapBytes(), c.limits.heapBytes);
    }
    observer.observe(at(2), known);
    EXPECT_LE(observer.keys(), c.maximumKeys);
    NeighbourDocument document;
    observer.takeMinute(document);
    // Every observation is either held or dropped: one claim per storm frame.
    uint64_t stormClaims = 0;
    for (const NeighbourClaim& claim : document.claims) {
      if (claim.mac == MACAddress{2, 0, 0, 0, 0, 1}) stormClaims += claim.count;
    }
    EXPECT_EQ(stormClaims + document.dropped, storm);
    EXPECT_GT(document.dropped, 0u);
    ASSERT_FALSE(document.claims.empty());
    EXPECT_EQ(document.claims[0].count, 2u) << "a known key counts on past the limits";
    EXPECT_EQ(document.frames[0].arp, 2u);
  }
}

}  // namespace
}  // namespace ixsentry::arpnd
