// The probes' frames and targets: what goes on the wire must decode as the
// question it asks (the sensor's own decoder reads it back), and a round
// asks for every assigned address plus a few unassigned ones and one
// outside the LAN.
#include "arpnd/probe_frames.h"

#include <gtest/gtest.h>

#include "arpnd/neighbour_frame.h"
#include "ixf/member_export.h"

namespace ixsentry::arpnd {
namespace {

IPAddress address(const char* text) { return *IPAddress::parse(text); }

const MACAddress own{2, 0, 0x5e, 0, 0x53, 0xfa};

// The ones' complement sum over the pseudo-header and the message is all
// ones when the checksum is right.
bool checksumHolds(std::span<const uint8_t> frame) {
  const std::span<const uint8_t> ip = frame.subspan(14, 40);
  const size_t length = static_cast<size_t>(ip[4] << 8 | ip[5]);
  const std::span<const uint8_t> message = frame.subspan(54, length);
  uint32_t sum = 58 + static_cast<uint32_t>(length);
  for (size_t i = 8; i < 40; i += 2) sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
  for (size_t i = 0; i < message.size(); i += 2) sum += static_cast<uint32_t>(message[i] << 8 | message[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum == 0xffff;
}

TEST(ProbeFramesTest, FramesDecodeAsTheQuestionsTheyAsk) {
  const ProbeSource source{own, {address("2001:db8::fa"), address("192.0.2.250")}};
  const std::vector<IPAddress> targets = {address("192.0.2.7"), address("2001:db8::7:1234:5678")};
  const ProbeFrames frames = buildProbeFrames(source, targets);
  ASSERT_EQ(frames.entries.size(), 2u);

  NeighbourFrame decoded;
  const std::span<const uint8_t> arp = frames.frame(frames.entries[0]);
  EXPECT_EQ(arp.size(), 60u);
  ASSERT_EQ(decodeNeighbourFrame(arp, decoded), FrameOutcome::Arp);
  EXPECT_TRUE(isBroadcastMAC(decoded.destination));
  EXPECT_EQ(decoded.source, own);
  EXPECT_EQ(decoded.arp.operation, ArpOperation::Request);
  EXPECT_EQ(decoded.arp.senderMAC, own);
  EXPECT_EQ(decoded.arp.senderIP, (IPv4Address{192, 0, 2, 250}));
  EXPECT_EQ(decoded.arp.targetIP, (IPv4Address{192, 0, 2, 7}));

  const std::span<const uint8_t> ns = frames.frame(frames.entries[1]);
  ASSERT_EQ(decodeNeighbourFrame(ns, decoded), FrameOutcome::NeighbourDiscovery) << decoded.reason;
  EXPECT_EQ(decoded.destination, (MACAddress{0x33, 0x33, 0xff, 0x34, 0x56, 0x78}));
  EXPECT_EQ(decoded.nd.message, NDMessage::NeighbourSolicitation);
  EXPECT_EQ(IPAddress::fromIPv6(decoded.nd.destinationIP), address("ff02::1:ff34:5678"));
  EXPECT_EQ(IPAddress::fromIPv6(decoded.nd.sourceIP), address("2001:db8::fa"));
  EXPECT_EQ(IPAddress::fromIPv6(decoded.nd.target), address("2001:db8::7:1234:5678"));
  ASSERT_TRUE(decoded.nd.hasSourceLinkLayer);
  EXPECT_EQ(decoded.nd.sourceLinkLayer, own);
  EXPECT_TRUE(checksumHolds(ns));
}

TEST(ProbeFramesTest, ATargetOfAFamilyWithoutSourceIsLeftOut) {
  const ProbeFrames frames = buildProbeFrames({own, {address("192.0.2.250")}}, std::vector{address("2001:db8::7")});
  EXPECT_TRUE(frames.entries.empty());
}

neighbours::AddressPlan plan() {
  const auto memberExport = ixf::readMemberExport(R"({"member_list": [
    {"asnum": 64500, "connection_list": [{"vlan_list": [
      {"ipv4": {"address": "192.0.2.1"}, "ipv6": {"address": "2001:db8::1"}}]}]},
    {"asnum": 64501, "connection_list": [{"vlan_list": [{"ipv4": {"address": "192.0.2.254"}}]}]},
    {"asnum": 64499, "member_type": "ixp", "connection_list": [{"vlan_list": [{"ipv4": {"address": "192.0.2.100"}}]}]},
    {"asnum": 64502, "connection_list": [{"vlan_list": [{"ipv4": {"address": "198.51.100.1"}}]}]}
  ]})");
  const std::vector<IPPrefix> prefixes = {*IPPrefix::parse("192.0.2.0/24"), *IPPrefix::parse("2001:db8::/64")};
  return neighbours::buildAddressPlan(*memberExport, prefixes);
}

std::vector<std::string> texts(const std::vector<IPAddress>& addresses) {
  std::vector<std::string> out;
  for (const IPAddress& a : addresses) out.push_back(a.text());
  return out;
}

TEST(ProbeFramesTest, ARoundAsksForAssignedUnassignedAndOutsideAddresses) {
  const std::vector<IPAddress> own = {address("192.0.2.250")};
  // Without a list: the highest free hosts of each prefix (192.0.2.254 is
  // Alpha's, .255 the broadcast) and the address past the first prefix.
  EXPECT_EQ(texts(probeTargets(plan(), {}, own, 0)),
            (std::vector<std::string>{"192.0.2.1", "2001:db8::1", "192.0.2.254", "192.0.2.253", "192.0.2.252",
                                      "192.0.2.251", "192.0.3.0"}));
  // With a list: three of its inside addresses and one outside a round, in
  // turn; assigned and own ones in it are skipped.
  const std::vector<IPAddress> listed = {address("192.0.2.10"),  address("192.0.2.11"), address("192.0.2.1"),
                                         address("192.0.2.250"), address("192.0.2.12"), address("192.0.2.13"),
                                         address("203.0.113.1"), address("203.0.113.2")};
  EXPECT_EQ(texts(probeTargets(plan(), listed, own, 1)),
            (std::vector<std::string>{"192.0.2.1", "2001:db8::1", "192.0.2.254", "192.0.2.13", "192.0.2.10",
                                      "192.0.2.11", "203.0.113.2"}));
}

}  // namespace
}  // namespace ixsentry::arpnd
