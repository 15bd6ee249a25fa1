// Classifying a frame may allocate only for the records it hands out. This
// executable links the allocation counter, which replaces operator new.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "capture/classifier.h"
#include "common/counters.h"
#include "support/allocation_counter.h"
#include "support/frame_builder.h"
#include "support/manual_clock.h"

namespace ixsentry {
namespace {

using testing::Bytes;
using testing::mac;

// Counts the allocations made while `action` runs.
template <typename Action>
uint64_t allocationsDuring(Action&& action) {
  uint64_t before = testing::allocationsSoFar();
  action();
  return testing::allocationsSoFar() - before;
}

const testing::MAC memberMAC = mac("02:5e:10:0a:bc:ef");
const testing::MAC broadcastMAC = mac("ff:ff:ff:ff:ff:ff");

Bytes udpFrame(const testing::MAC& dst, const char* dstIP, uint16_t srcPort, uint16_t dstPort, Bytes data) {
  return testing::ethernetFrame(dst, memberMAC, 0x0800,
                                testing::ipv4Packet(17, testing::ipv4("192.0.2.1"), testing::ipv4(dstIP),
                                                    testing::udpDatagram(srcPort, dstPort, data)));
}

class ClassifierAllocationTest : public ::testing::Test {
 protected:
  ClassifierAllocationTest() {
    session.experimentHosts = {testing::ipv4("198.51.100.42"), testing::ipv6("2001:db8:ee00::42")};
    session.InterfaceAddresses =
        std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"192.0.2.10/24", "2001:db8::10/64"});
    session.PeeringDBixID = 4242;
    captureInfo.Timestamp = CaptureTime{1'765'770'000, 0, 0};
  }

  void classify(const SharedBytes& frame) { classifyFrame(frame, captureInfo, session); }

  // Builds and hands over the record the classifier should build for
  // `label`, the way any producer of such a record would.
  BadPacket expectedRecord(const SharedBytes& frame, Label label, int64_t exchangeID) {
    return BadPacket{memberMAC, label, frame, captureInfo.Timestamp, session.InterfaceAddresses, exchangeID};
  }

  testing::ManualClock clock;
  BadPacketQueue knownBad{knownBadQueueCapacity};
  BadPacketQueue unknown{unknownQueueCapacity};
  CaptureSession session{knownBad, unknown, clock};
  CaptureInfo captureInfo;
};

void drain(BadPacketQueue& queue) {
  while (queue.tryTake()) {
  }
}

TEST_F(ClassifierAllocationTest, IdentifiedAndRefusedFramesAllocateNothing) {
  const std::vector<SharedBytes> frames = {
      // IGMP, a multicast listener report behind Hop-by-Hop, a SNAP frame
      // of Extreme Networks: identified only.
      SharedBytes::copyOf(testing::ethernetFrame(
          mac("01:00:5e:00:00:01"), memberMAC, 0x0800,
          testing::ipv4Packet(2, testing::ipv4("192.0.2.1"), testing::ipv4("224.0.0.1"), testing::filler(8)))),
      SharedBytes::copyOf(testing::ethernetFrame(
          mac("33:33:00:00:00:16"), memberMAC, 0x86dd,
          testing::ipv6PacketWithRouterAlert(58, testing::ipv6("fe80::1"), testing::ipv6("ff02::16"),
                                             testing::icmpv6Message(143, 0, testing::filler(20))))),
      SharedBytes::copyOf(testing::llcFrame(mac("00:e0:2b:00:00:00"), memberMAC,
                                            testing::paddedTo(testing::hexBytes("aa aa 03 00 e0 2b"), 30))),
  };
  const SharedBytes unknownFrame =
      SharedBytes::copyOf(udpFrame(broadcastMAC, "255.255.255.255", 40000, 40001, testing::filler(4)));

  // Warm-up: the first frames may size the decoder's buffers; the bucket
  // runs dry and the samples go.
  for (const SharedBytes& frame : frames) classify(frame);
  for (int i = 0; i < 11; ++i) classify(unknownFrame);
  drain(unknown);
  const uint64_t refusedBefore = totalUnknownBadPacketsDropLimit.load();

  EXPECT_EQ(allocationsDuring([&] {
              for (int round = 0; round < 100; ++round) {
                for (const SharedBytes& frame : frames) classify(frame);
                classify(unknownFrame);
              }
            }),
            0u);
  EXPECT_EQ(totalUnknownBadPacketsDropLimit.load() - refusedBefore, 100u);
  EXPECT_EQ(unknown.size(), 0u);
  EXPECT_EQ(knownBad.size(), 0u);
}

// Queue entries do allocate (the queue's storage); a record itself carries its
// MAC and label as bytes and shares its frame. Handing the same records to a
// twin queue directly, in the same rhythm, must cost exactly as much: nothing
// else may allocate.
TEST_F(ClassifierAllocationTest, ReportsAndSamplesAllocateOnlyForTheirRecords) {
  struct Frame {
    SharedBytes bytes;
    std::vector<Label> labels;  // reports; empty for an unknown sample
  };
  const std::vector<Frame> frames = {
      {SharedBytes::copyOf(udpFrame(broadcastMAC, "255.255.255.255", 20561, 20561,
                                    testing::hexBytes("01 00 02 5e 10 0a bc ef 00 00 00"))),
       {Label::MikroTikMACTelnet}},
      {SharedBytes::copyOf(testing::llcFrame(mac("01:00:0c:cc:cc:cc"), memberMAC,
                                             testing::paddedTo(testing::hexBytes("fe fe 03 83"), 30))),
       {Label::ISIS, Label::CDP}},
      {SharedBytes::copyOf(udpFrame(broadcastMAC, "255.255.255.255", 40000, 40001, testing::filler(4))), {}},
  };
  BadPacketQueue twinKnownBad{knownBadQueueCapacity};
  BadPacketQueue twinUnknown{unknownQueueCapacity};

  uint64_t classifying = 0;
  uint64_t handingOver = 0;
  for (int round = 0; round < 40; ++round) {
    // Half a second per round keeps a token ready for each unknown frame.
    clock.advance(std::chrono::milliseconds(500));
    for (const Frame& frame : frames) {
      classifying += allocationsDuring([&] { classify(frame.bytes); });
      handingOver += allocationsDuring([&] {
        for (Label label : frame.labels) twinKnownBad.put(expectedRecord(frame.bytes, label, 0));
        if (frame.labels.empty()) twinUnknown.offer(expectedRecord(frame.bytes, Label::Unknown, 4242));
      });
      ASSERT_EQ(knownBad.size(), twinKnownBad.size());
      ASSERT_EQ(unknown.size(), twinUnknown.size());
      drain(knownBad);
      drain(unknown);
      drain(twinKnownBad);
      drain(twinUnknown);
    }
  }
  EXPECT_GT(handingOver, 0u);
  EXPECT_EQ(classifying, handingOver);
}

}  // namespace
}  // namespace ixsentry
