// The decoder of ARP and neighbour discovery: what each frame yields, and
// that every malformed or cut frame comes back as a named outcome.
#include "arpnd/neighbour_frame.h"

#include <gtest/gtest.h>

#include <string>

#include "arpnd/arpnd_frames.h"
#include "support/frame_builder.h"

namespace ixsentry::arpnd {
namespace {

using namespace ixsentry::testing::arpnd;
using ixsentry::testing::hexBytes;

// Writes frames as hex text, turns them into bytes with hexBytes and runs them through
// decodeNeighbourFrame, which returns an outcome and fills in a NeighbourFrame. A table of named
// frames drives one parameterised test of outcome and reason. Separate tests then look at what the
// table leaves out: the decoded tag and ARP fields, the order of ND options, and frames cut at
// each possible length. The two good frames defined below serve both as table rows and as the
// material that is cut down.
struct FrameCase {
  const char* name;
  std::string hex;
  FrameOutcome outcome;
  // Rows for accepted frames and for Other leave this out, which means the decoder must report an
  // empty string. It may not be null, since EXPECT_STREQ treats null and "" as different.
  const char* reason = "";
};

// 42 bytes: 14 of Ethernet and 28 of ARP. The text ends in a digit, not a space, so ArpCut can
// drop its last two characters and lose exactly one byte.
const std::string arpRequest = ethernet(broadcast, macA, "0806") + arp(1, macA, "c0000201", "000000000000", "c0000202");
// 86 bytes: 14 of Ethernet, 40 of IPv6 header and a payload of 0x20 = 32, made of 24 for the
// solicitation and 8 for the option. This text ends in a space, so NSPayloadCut looks for the last
// digit before it removes four characters, leaving 30 of the 32 bytes.
const std::string nsWithSource = ethernet("3333ff000002", macA, "86dd") + ipv6("0020", host1, solicited2) +
                                 "8700 0000 00000000 " + host2 + sourceLinkLayer(macA);

// When adding an IPv6 row, keep the length given to ipv6() in step with the bytes after it, or the
// row may stop at the payload check before reaching the fault it is for. A solicitation without
// options takes 0018 (24 bytes), and one link-layer option makes it 0020 (32). Option lengths
// count units of 8 bytes: in NSOptionPastMessage the 02 claims 16 bytes where 8 remain.
std::vector<FrameCase> frameCases() {
  return {
      {"ArpRequest", arpRequest, FrameOutcome::Arp},
      {"ArpRequestPadded", arpRequest + " 000000000000000000000000000000000000", FrameOutcome::Arp},
      {"ArpTaggedTwice",
       ethernet(broadcast, macA, "88a8 0064 8100 00c8 0806") + arp(1, macA, "c0000201", "000000000000", "c0000202"),
       FrameOutcome::Arp},
      {"ArpThreeTags",
       ethernet(broadcast, macA, "8100 0064 8100 00c8 8100 0001 0806") +
           arp(1, macA, "c0000201", "000000000000", "c0000202"),
       FrameOutcome::Malformed, "more than two VLAN tags"},
      {"ArpCut", arpRequest.substr(0, arpRequest.size() - 2), FrameOutcome::Truncated, "ARP message too short"},
      {"ArpTokenRing",
       ethernet(broadcast, macA, "0806") + "0006 0800 06 04 0001 " + macA + " c0000201 " + "000000000000 c0000202",
       FrameOutcome::Malformed, "ARP hardware is not Ethernet"},
      {"ArpOperation3", ethernet(broadcast, macA, "0806") + arp(3, macA, "c0000201", "000000000000", "c0000202"),
       FrameOutcome::Malformed, "ARP operation is neither request nor reply"},
      {"ArpGroupSender",
       ethernet(broadcast, macA, "0806") + arp(2, "010000000001", "c0000201", "000000000000", "c0000202"),
       FrameOutcome::Malformed, "ARP sender is a group MAC"},
      {"EthernetCut", "ffffffffffff 0200000000", FrameOutcome::Truncated, "Ethernet header too short"},
      {"TagCut", ethernet(broadcast, macA, "8100 00"), FrameOutcome::Truncated, "VLAN tag cut short"},
      {"IPv4IsOther", ethernet(broadcast, macA, "0800") + "4500 001c", FrameOutcome::Other},
      {"NeighbourSolicitation", nsWithSource, FrameOutcome::NeighbourDiscovery},
      {"NSTagged",
       ethernet("3333ff000002", macA, "8100 0064 86dd") + ipv6("0020", host1, solicited2) + "8700 0000 00000000 " +
           host2 + sourceLinkLayer(macA),
       FrameOutcome::NeighbourDiscovery},
      {"NSFromUnspecified",
       ethernet("3333ff000002", macA, "86dd") + ipv6("0018", unspecified6, solicited2) + "8700 0000 00000000 " + host2,
       FrameOutcome::NeighbourDiscovery},
      {"NSFromUnspecifiedWithSource",
       ethernet("3333ff000002", macA, "86dd") + ipv6("0020", unspecified6, solicited2) + "8700 0000 00000000 " + host2 +
           sourceLinkLayer(macA),
       FrameOutcome::Malformed, "NS from :: with a source link-layer address"},
      {"NSHopLimit64",
       ethernet("3333ff000002", macA, "86dd") + ipv6("0020", host1, solicited2, "40") + "8700 0000 00000000 " + host2 +
           sourceLinkLayer(macA),
       FrameOutcome::Malformed, "ND message with a hop limit other than 255"},
      {"NSCode1",
       ethernet("3333ff000002", macA, "86dd") + ipv6("0020", host1, solicited2) + "8701 0000 00000000 " + host2 +
           sourceLinkLayer(macA),
       FrameOutcome::Malformed, "ND message with a code other than 0"},
      {"NSOptionLengthZero",
       ethernet("3333ff000002", macA, "86dd") + ipv6("0020", host1, solicited2) + "8700 0000 00000000 " + host2 +
           "0100 " + macA,
       FrameOutcome::Malformed, "ND option of length 0"},
      {"NSOptionPastMessage",
       ethernet("3333ff000002", macA, "86dd") + ipv6("0020", host1, solicited2) + "8700 0000 00000000 " + host2 +
           "0102 " + macA,
       FrameOutcome::Truncated, "ND option runs past the message"},
      {"NSMulticastTarget",
       ethernet("3333ff000002", macA, "86dd") + ipv6("0018", host1, solicited2) + "8700 0000 00000000 " + allNodes,
       FrameOutcome::Malformed, "ND target is a multicast address"},
      // two bytes short of its payload length
      {"NSPayloadCut", nsWithSource.substr(0, nsWithSource.find_last_not_of(' ') + 1 - 4), FrameOutcome::Truncated,
       "IPv6 payload cut short"},
      {"NSTooShort",
       ethernet("3333ff000002", macA, "86dd") + ipv6("0010", host1, solicited2) + "8700 0000 00000000 " +
           "20010db8000000000000",
       FrameOutcome::Truncated, "ND message too short"},
      {"IPv6VersionWrong",
       ethernet("3333ff000002", macA, "86dd") + "40000000 0008 3a ff " + host1 + solicited2 + " 8700 0000 00000000",
       FrameOutcome::Malformed, "IPv6 version is not 6"},
      {"IPv6HeaderCut", ethernet("3333ff000002", macA, "86dd") + "60000000 0008 3a ff", FrameOutcome::Truncated,
       "IPv6 header too short"},
      {"EchoRequestIsOther",
       ethernet("333300000001", macA, "86dd") + ipv6("0008", host1, allNodes) + "8000 0000 00010001",
       FrameOutcome::Other},
      {"RouterSolicitation",
       ethernet("333300000002", macA, "86dd") + ipv6("0010", host1, "ff020000000000000000000000000002") +
           "8500 0000 00000000 " + sourceLinkLayer(macA),
       FrameOutcome::NeighbourDiscovery},
      {"RouterAdvertisement",
       ethernet("333300000001", macA, "86dd") + ipv6("0018", host1, allNodes) +
           "8600 0000 40000708 00000000 00000000 " + sourceLinkLayer(macA),
       FrameOutcome::NeighbourDiscovery},
      {"Redirect",
       ethernet(macB, macA, "86dd") + ipv6("0030", host1, host2) + "8900 0000 00000000 " + host1 + host2 +
           targetLinkLayer(macA),
       FrameOutcome::NeighbourDiscovery},
  };
}

class NeighbourFrameTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(NeighbourFrameTest, DecodesToItsOutcome) {
  const FrameCase& c = GetParam();
  const std::vector<uint8_t> bytes = hexBytes(c.hex);
  NeighbourFrame frame;
  // Compared as text so that a failure prints the outcomes' names.
  EXPECT_EQ(frameOutcomeText(decodeNeighbourFrame(bytes, frame)), std::string(frameOutcomeText(c.outcome)));
  EXPECT_STREQ(frame.reason, c.reason);
}

// The row's name becomes the end of the test's name, as in
// Frames/NeighbourFrameTest.DecodesToItsOutcome/ArpCut. GoogleTest therefore needs names that are
// unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Frames, NeighbourFrameTest, ::testing::ValuesIn(frameCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NeighbourFrameFieldsTest, ReadsTagsAndArpFields) {
  // The values are chosen to tell mistakes apart. The outer tag 2064 is priority 1 with VLAN 0x064
  // = 100; keeping the priority bits would give 8292, and reading the inner tag 200. The ARP
  // sender is macB while the Ethernet source is macA, so senderMAC must come from the ARP message.
  const std::vector<uint8_t> bytes =
      hexBytes(ethernet(broadcast, macA, "88a8 2064 8100 00c8 0806") + arp(2, macB, "c0000209", macA, "c0000201"));
  NeighbourFrame frame;
  ASSERT_EQ(decodeNeighbourFrame(bytes, frame), FrameOutcome::Arp);
  EXPECT_EQ(frame.tags, 2);
  EXPECT_EQ(frame.vlan, 100);  // the outer tag, priority bits left out
  EXPECT_EQ(frame.arp.operation, ArpOperation::Reply);
  EXPECT_EQ(frame.arp.senderMAC, (MACAddress{2, 0, 0, 0, 0, 2}));
  EXPECT_EQ(frame.arp.senderIP, (IPv4Address{192, 0, 2, 9}));
  EXPECT_EQ(frame.arp.targetIP, (IPv4Address{192, 0, 2, 1}));
}

// Options come in any order and unknown ones are stepped over; the first of
// each link-layer kind counts.
TEST(NeighbourFrameFieldsTest, TakesLinkLayerOptionsInAnyOrder) {
  // An option of type 5 and length 1, so 8 bytes in all: the decoder has to step over it by its
  // length to reach what follows.
  const std::string mtu = "0501 0000 000005dc ";
  // The third list repeats the target option with another MAC, which must not replace macB from
  // the first.
  for (const std::string& options :
       {targetLinkLayer(macB) + mtu + sourceLinkLayer(macA), mtu + sourceLinkLayer(macA) + targetLinkLayer(macB),
        sourceLinkLayer(macA) + targetLinkLayer(macB) + targetLinkLayer("02000000000f")}) {
    // The fixed part of an advertisement is 24 bytes: 8 of header and flags, then the 16-byte
    // target. Each list here adds three options of 8 bytes, so the length is 48, written as
    // "0030".
    const size_t length = 24 + hexBytes(options).size();
    // Four hex digits and the terminating null that ipv6() needs to find the end of the text.
    char lengthHex[5];
    std::snprintf(lengthHex, sizeof lengthHex, "%04zx", length);
    const std::vector<uint8_t> bytes =
        hexBytes(ethernet("333300000001", macB, "86dd") + ipv6(lengthHex, host2, allNodes) + "8800 0000 a0000000 " +
                 host2 + options);
    NeighbourFrame frame;
    ASSERT_EQ(decodeNeighbourFrame(bytes, frame), FrameOutcome::NeighbourDiscovery) << options << frame.reason;
    EXPECT_EQ(frame.nd.message, NDMessage::NeighbourAdvertisement);
    // The flags byte a0 is 80 (router) plus 20 (override); 40 (solicited) is not set.
    EXPECT_TRUE(frame.nd.router);
    EXPECT_FALSE(frame.nd.solicited);
    EXPECT_TRUE(frame.nd.override);
    ASSERT_TRUE(frame.nd.hasSourceLinkLayer && frame.nd.hasTargetLinkLayer);
    // The frame's Ethernet source is macB, so macA here can only have come from the option.
    EXPECT_EQ(frame.nd.sourceLinkLayer, (MACAddress{2, 0, 0, 0, 0, 1}));
    EXPECT_EQ(frame.nd.targetLinkLayer, (MACAddress{2, 0, 0, 0, 0, 2}));
  }
}

// Every prefix of a good frame is refused as cut (or read as the shorter
// frame it is), never read past.
TEST(NeighbourFrameFieldsTest, EveryPrefixOfAFrameIsTruncatedOrOther) {
  for (const std::string& hex : {arpRequest, nsWithSource}) {
    const std::vector<uint8_t> bytes = hexBytes(hex);
    // Starts at the empty frame and stops one byte short of the whole one, which would be
    // accepted.
    for (size_t size = 0; size < bytes.size(); ++size) {
      NeighbourFrame frame;
      // A cut shows at each size because the frame says how much should follow: ARP needs 28 bytes
      // after the Ethernet header, and the IPv6 header announces 32 bytes of payload.
      const FrameOutcome outcome = decodeNeighbourFrame(std::span(bytes.data(), size), frame);
      EXPECT_EQ(outcome, FrameOutcome::Truncated) << size;
    }
  }
}

}  // namespace
}  // namespace ixsentry::arpnd
