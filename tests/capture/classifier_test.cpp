/*
 * Checks what classifyFrame makes of a captured frame: reports on the known-bad queue, samples on
 * the unknown queue, counter changes and log lines. Helpers build the frames, and the fixture's
 * classify() runs one through a session, then empties both queues into a Result. A table of frames
 * with expected outcomes drives the rule checks. Separate tests cover record contents, undecodable
 * frames, the token bucket, full queues and what the decoder keeps between frames. The counters
 * outlive a single test, so they are compared as differences. Tests that need a queue to stay full
 * call classifyFrame directly, because classify() would drain it.
 */
#include "capture/classifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/counters.h"
#include "support/frame_builder.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace ixsentry {
namespace {

using testing::Bytes;
using testing::concat;
using testing::ethernetFrame;
using testing::filler;
using testing::hexBytes;
using testing::icmpEchoRequest;
using testing::icmpv6Message;
using testing::ipv4;
using testing::ipv4Packet;
using testing::ipv6;
using testing::ipv6Packet;
using testing::ipv6PacketWithRouterAlert;
using testing::llcFrame;
using testing::mac;
using testing::paddedTo;
using testing::paddedToMinimum;
using testing::udpDatagram;
using testing::vlanTaggedFrame;

// The member router whose frames the tests send. Its MAC's first byte (0x02)
// is what MAC-Telnet repeats in its payload.
const testing::MAC memberMAC = mac("02:5e:10:0a:bc:ef");
const testing::IPv4 memberIPv4 = ipv4("192.0.2.1");
const testing::IPv6 memberIPv6 = ipv6("fe80::5e10:aff:febc:ef");

const testing::MAC broadcastMAC = mac("ff:ff:ff:ff:ff:ff");
const testing::MAC ipv4MulticastMAC = mac("01:00:5e:00:00:05");
const testing::MAC ipv6MulticastMAC = mac("33:33:00:00:00:01");
// As a destination this address is enough for a DEC-MOP report, whatever the frame carries: the
// table sends plain UDP over IPv4 and an ICMP echo request to it, and expects the label both
// times.
const testing::MAC decMOPMAC = mac("ab:00:00:02:00:00");
// This destination counts for the CDP rule when the frame is LLC. The table also sends it an
// Ethernet II frame, which must end up as an unknown sample.
const testing::MAC cdpMAC = mac("01:00:0c:cc:cc:cc");
const testing::MAC bridgeGroupMAC = mac("01:80:c2:00:00:00");
const testing::MAC collectorMAC = mac("02:00:00:00:00:aa");  // our own interface

// The fixture registers both addresses as experiment hosts. The table also uses the neighbouring
// addresses ending in 43, so a rule that matched a whole prefix instead of the exact host would
// show up for ICMPv6 echo and ICMP in the drop or bypass tests' building blocks.
const testing::IPv4 experimentHostV4 = ipv4("198.51.100.42");
const testing::IPv6 experimentHostV6 = ipv6("2001:db8:ee00::42");

// Must differ from 0, because reports carry exchange ID 0 and samples carry the session's; with 0
// here the tests could not tell the two apart.
constexpr int64_t sessionExchangeID = 4242;

// The source MAC and IP are fixed to the member router, so cases vary in destination, protocol and
// payload alone.
Bytes ipv4Frame(const testing::MAC& dst, uint8_t protocol, const char* dstIP, const Bytes& payload) {
  return ethernetFrame(dst, memberMAC, 0x0800, ipv4Packet(protocol, memberIPv4, ipv4(dstIP), payload));
}

Bytes ipv6Frame(const testing::MAC& dst, uint8_t nextHeader, const char* dstIP, const Bytes& payload) {
  return ethernetFrame(dst, memberMAC, 0x86dd, ipv6Packet(nextHeader, memberIPv6, ipv6(dstIP), payload));
}

// The default payload of four bytes suits rules that look at addresses and ports. MAC-Telnet cases
// pass their own data, since that rule also needs 11 bytes and a matching source byte.
Bytes udpOverIPv4(const testing::MAC& dst, const char* dstIP, uint16_t srcPort, uint16_t dstPort,
                  const Bytes& data = hexBytes("00 00 00 00")) {
  return ipv4Frame(dst, 17, dstIP, udpDatagram(srcPort, dstPort, data));
}

Bytes udpOverIPv6(const testing::MAC& dst, const char* dstIP, uint16_t srcPort, uint16_t dstPort,
                  const Bytes& data = hexBytes("00 00 00 00")) {
  return ipv6Frame(dst, 17, dstIP, udpDatagram(srcPort, dstPort, data));
}

// The eight filler bytes give the message a body, so that type and code are what decides the
// outcome.
Bytes icmpv6Frame(const testing::MAC& dst, const char* dstIP, uint8_t type, uint8_t code) {
  return ipv6Frame(dst, 58, dstIP, icmpv6Message(type, code, filler(8)));
}

// An ordinary frame that no rule knows: UDP to a port nobody tests.
Bytes unknownFrame() { return udpOverIPv4(broadcastMAC, "255.255.255.255", 40000, 40001); }
// Takes the experiment path: it is offered as a sample without asking the bucket for a token, and
// it is not counted as identified.
Bytes experimentFrame() { return ipv4Frame(collectorMAC, 1, "198.51.100.42", icmpEchoRequest()); }
// Counted as identified but neither reported nor sampled, which makes it suitable for showing that
// identified frames leave the bucket alone.
Bytes identifiedFrame() { return ipv4Frame(mac("01:00:5e:00:00:01"), 2, "224.0.0.1", filler(8)); }  // IGMP

// A session of its own per test, so every test starts with a fresh decoder
// and a full bucket.
class ClassifierTest : public ::testing::Test {
 protected:
  // What one classify() call produced. The three numbers are increases during that call, not
  // running totals.
  struct Result {
    std::vector<BadPacket> reports;
    std::vector<BadPacket> samples;
    uint64_t identified = 0;
    uint64_t droppedByQueue = 0;
    uint64_t droppedByLimit = 0;

    // Keeps the order in which the reports were queued, so comparing with a list of labels also
    // checks the order in which the rules fire.
    std::vector<std::string> labels() const {
      std::vector<std::string> out;
      for (const BadPacket& record : reports) out.push_back(labelText(record.TypeOfBad));
      return out;
    }
  };

  // Fills in what a session needs before its first frame: the experiment hosts, the shared address
  // list and the exchange ID. GoogleTest builds a new fixture for each test, so changes to the
  // session do not carry over.
  ClassifierTest() {
    session.experimentHosts = {experimentHostV4, experimentHostV6};
    session.InterfaceAddresses =
        std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"192.0.2.10/24", "2001:db8::10/64"});
    session.PeeringDBixID = sessionExchangeID;
    // A fixed time lets the tests compare a record's TimeDetected exactly.
    captureInfo.Timestamp = CaptureTime{1'765'770'000, 123'456'000, 0};
  }

  // Classifies one frame and takes whatever it handed out.
  Result classify(const Bytes& frame) { return classify(SharedBytes::copyOf(frame)); }
  // Runs one frame and collects its effects: read the counters, classify, subtract, then drain
  // both queues. Draining comes after classifyFrame returns and on the same thread, so a report or
  // experiment sample that met a full queue here would wait forever. The tests for full queues
  // therefore call classifyFrame themselves.
  Result classify(const SharedBytes& frame) {
    // These counters are not reset between frames or tests. If one stood at 7 before the call and
    // 8 after it, the result holds 1.
    const uint64_t identifiedBefore = totalIdentifiedBadPackets.load();
    const uint64_t queueBefore = totalUnknownBadPacketsDropQueue.load();
    const uint64_t limitBefore = totalUnknownBadPacketsDropLimit.load();
    // Equal lengths describe a frame that was captured whole.
    captureInfo.CaptureLength = captureInfo.Length = static_cast<uint32_t>(frame.size());
    classifyFrame(frame, captureInfo, session);
    Result result;
    result.identified = totalIdentifiedBadPackets.load() - identifiedBefore;
    result.droppedByQueue = totalUnknownBadPacketsDropQueue.load() - queueBefore;
    result.droppedByLimit = totalUnknownBadPacketsDropLimit.load() - limitBefore;
    while (auto record = knownBad.tryTake()) result.reports.push_back(std::move(*record));
    while (auto record = unknown.tryTake()) result.samples.push_back(std::move(*record));
    return result;
  }

  // Empties the bucket with ten unknown frames.
  void drainBucket() {
    // The manual clock stands still during the loop, so no token returns between frames and the
    // tenth takes the last one. A failing ASSERT leaves this helper but not the test that called
    // it.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(classify(unknownFrame()).samples.size(), 1u);
  }

  // A record no frame of these tests makes: all-zero MAC, no frame, exchange 0.
  static BadPacket placeholder() { return BadPacket{}; }

  // Time moves only when a test calls advance(), which makes refill limits exact to the
  // millisecond.
  testing::ManualClock clock;
  BadPacketQueue knownBad{knownBadQueueCapacity};
  BadPacketQueue unknown{unknownQueueCapacity};
  // Must stay below the queues and the clock: members are initialised in declaration order, and
  // the session is built from those three.
  CaptureSession session{knownBad, unknown, clock};
  CaptureInfo captureInfo;
};

// One frame, and what the classifier must make of it.
struct FrameCase {
  // Becomes part of the GoogleTest test name, so it must be unique in the table and consist of
  // letters, digits and underscores.
  const char* name;
  Bytes frame;
  std::vector<std::string> labels;  // reports, in the order sent
  bool identified;                  // counted once as identified
  bool sampled;                     // offered to the unknown queue
};

// GoogleTest finds this through argument-dependent lookup and prints the case's name in failures
// instead of a dump of its bytes. It has to stay in the namespace of FrameCase to be found.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

// Short names for the last two fields of FrameCase, so a table row written out in full stays
// readable: "no, yes" means not identified but sampled.
constexpr bool yes = true;
constexpr bool no = false;

// Reported, identified, not sampled.
FrameCase reported(const char* name, Bytes frame, std::vector<std::string> labels) {
  return {name, std::move(frame), std::move(labels), yes, no};
}
// For rules that recognise a frame without reporting it: the identified counter rises by one and
// both queues stay empty.
FrameCase identifiedOnly(const char* name, Bytes frame) { return {name, std::move(frame), {}, yes, no}; }
// For frames that match no rule. The sample appears because each test begins with a full bucket.
// Rows that fit none of the three helpers, such as those to an experiment host, are written out as
// FrameCase values.
FrameCase unknownSampled(const char* name, Bytes frame) { return {name, std::move(frame), {}, no, yes}; }

// Lists the frames by rule group. Many rows come in pairs, one that just matches and one that just
// misses, so a shifted length limit, a swapped port or a loosened address check breaks one of the
// two.
std::vector<FrameCase> ruleCases() {
  // ES-IS and IS-IS differ here in the fourth byte alone. Both need 23 bytes of LLC data; 22 is
  // too short, even when padding makes the frame itself longer, so the length must come from the
  // LLC data and not from the frame size.
  const Bytes esis = hexBytes("fe fe 03 82");
  const Bytes isis = hexBytes("fe fe 03 83");
  // The STP rule needs 31 bytes of LLC data. The 30-byte row is padded to the minimum frame size
  // to show that padding does not make up the missing byte.
  const Bytes bpdu = hexBytes("42 42 03 00 00 00 00");
  const Bytes cdp = hexBytes("aa aa 03 00 00 0c 20 00 02 b4");
  // Exactly 11 bytes, the shortest payload the rule accepts. The near misses use 10 bytes with the
  // right source byte, 11 bytes with 03 in place of 02, and this same payload sent to a multicast
  // MAC.
  const Bytes macTelnet = hexBytes("01 00 02 5e 10 0a bc ef 00 00 00");  // byte 2 is memberMAC's first byte
  // Rules do not exclude each other, and rows with two labels pin that down. UDP from port 5353 to
  // 5355 gives MDNS, then LLMNR; an IS-IS payload to the CDP address gives IS-IS, then CDP; OSPF
  // inside IP-in-IP gives OSPF twice. An echo request to an experiment host through the DEC-MOP
  // address is both reported and sampled.
  return {
      // Ethernet rules 1-12.
      reported("EsIs23Bytes", llcFrame(mac("09:00:2b:00:00:04"), memberMAC, paddedTo(esis, 23)), {"ES-IS"}),
      unknownSampled("EsIs22BytesInPaddedFrame",
                     paddedToMinimum(llcFrame(mac("09:00:2b:00:00:04"), memberMAC, paddedTo(esis, 22)))),
      reported("IsIs", llcFrame(mac("09:00:2b:00:00:05"), memberMAC, paddedTo(isis, 40)), {"IS-IS"}),
      unknownSampled("IsIs22Bytes", llcFrame(mac("09:00:2b:00:00:05"), memberMAC, paddedTo(isis, 22))),
      identifiedOnly("ExtremeSNAP",
                     llcFrame(mac("00:e0:2b:00:00:00"), memberMAC, paddedTo(hexBytes("aa aa 03 00 e0 2b 00 bb"), 30))),
      reported("Stp31Bytes", paddedToMinimum(llcFrame(bridgeGroupMAC, memberMAC, paddedTo(bpdu, 31))), {"STP"}),
      unknownSampled("Stp30BytesInPaddedFrame",
                     paddedToMinimum(llcFrame(bridgeGroupMAC, memberMAC, paddedTo(bpdu, 30)))),
      unknownSampled("LlcSingleByteAA", paddedToMinimum(llcFrame(ipv4MulticastMAC, memberMAC, hexBytes("aa")))),
      identifiedOnly("EtherType9998", ethernetFrame(ipv4MulticastMAC, memberMAC, 0x9998, filler(46))),
      identifiedOnly("AristaExtendedEtherType",
                     ethernetFrame(ipv4MulticastMAC, memberMAC, 0x88b7, hexBytes("00 1c 73 00 01 02"))),
      unknownSampled("OtherOUIExtendedEtherType",
                     ethernetFrame(ipv4MulticastMAC, memberMAC, 0x88b7, hexBytes("00 1c 74 00 01 02"))),
      unknownSampled("ExtendedEtherTypeEmpty", ethernetFrame(ipv4MulticastMAC, memberMAC, 0x88b7, {})),
      reported("PPPoEDiscovery",
               ethernetFrame(broadcastMAC, memberMAC, 0x8863, hexBytes("11 09 00 00 00 04 01 01 00 00")), {"PPOE"}),
      reported("PPPoESession", ethernetFrame(broadcastMAC, memberMAC, 0x8864, filler(20)), {"PPOE"}),
      reported("PPP", ethernetFrame(broadcastMAC, memberMAC, 0x880b, filler(20)), {"PPOE"}),
      reported("LLDP", ethernetFrame(mac("01:80:c2:00:00:0e"), memberMAC, 0x88cc, filler(40)), {"LLDP"}),
      reported("CFM", ethernetFrame(mac("01:80:c2:00:00:33"), memberMAC, 0x8902, filler(40)), {"IEEE 802.1Q"}),
      reported("RoMON", ethernetFrame(bridgeGroupMAC, memberMAC, 0x88bf, filler(40)), {"RoMON"}),
      reported("DecMopByEtherType", ethernetFrame(mac("09:00:2b:00:00:0f"), memberMAC, 0x6002, filler(40)),
               {"DEC-MOP"}),
      reported("DecMopByAddressAndEtherType", ethernetFrame(decMOPMAC, memberMAC, 0x6002, filler(40)), {"DEC-MOP"}),
      reported("DecMopByAddressOverIPv4", udpOverIPv4(decMOPMAC, "192.0.2.255", 40000, 40001), {"DEC-MOP"}),
      reported("CDP", llcFrame(cdpMAC, memberMAC, paddedTo(cdp, 40)), {"CDP"}),
      // An Ethernet II frame to the CDP address is not an LLC frame.
      unknownSampled("EthernetIIToCdpAddress", ethernetFrame(cdpMAC, memberMAC, 0x2000, filler(40))),
      reported("IsIsAndCdp", llcFrame(cdpMAC, memberMAC, paddedTo(isis, 23)), {"IS-IS", "CDP"}),
      unknownSampled("VlanTaggedOSPF", vlanTaggedFrame(ipv4MulticastMAC, memberMAC, 100, 0x0800,
                                                       ipv4Packet(89, memberIPv4, ipv4("224.0.0.5"), filler(24)))),
      reported("VlanTaggedToDecMopAddress", vlanTaggedFrame(decMOPMAC, memberMAC, 100, 0x6002, filler(30)),
               {"DEC-MOP"}),

      // IPv4 rules 13-17.
      reported("OSPF", ipv4Frame(ipv4MulticastMAC, 89, "224.0.0.5", filler(44)), {"OSPF"}),
      reported("PIMv4", ipv4Frame(mac("01:00:5e:00:00:0d"), 103, "224.0.0.13", filler(26)), {"PIM"}),
      reported("VRRP", ipv4Frame(mac("01:00:5e:00:00:12"), 112, "224.0.0.18", filler(20)), {"VRRP"}),
      {"IcmpToExperimentHost", experimentFrame(), {}, no, yes},
      unknownSampled("IcmpToAnotherHost", ipv4Frame(collectorMAC, 1, "198.51.100.43", icmpEchoRequest())),
      {"IcmpToExperimentHostViaDecMopAddress",
       ipv4Frame(decMOPMAC, 1, "198.51.100.42", icmpEchoRequest()),
       {"DEC-MOP"},
       yes,
       yes},
      identifiedOnly("IGMP", identifiedFrame()),
      // Both IPv4 entries of IP-in-IP see the inner header.
      reported("OspfInsideIPv4",
               ethernetFrame(ipv4MulticastMAC, memberMAC, 0x0800,
                             ipv4Packet(94, memberIPv4, ipv4("192.0.2.2"),
                                        ipv4Packet(89, memberIPv4, ipv4("224.0.0.5"), filler(24)))),
               {"OSPF", "OSPF"}),

      // IPv6 rules 18-20.
      reported("OSPFv3", ipv6Frame(mac("33:33:00:00:00:05"), 89, "ff02::5", filler(40)), {"OSPFv3"}),
      reported("PIMv6", ipv6Frame(mac("33:33:00:00:00:0d"), 103, "ff02::d", filler(26)), {"PIM"}),
      {"Icmpv6ToExperimentHost", icmpv6Frame(collectorMAC, "2001:db8:ee00::42", 128, 0), {}, no, yes},
      unknownSampled("Icmpv6EchoToAnotherHost", icmpv6Frame(collectorMAC, "2001:db8:ee00::43", 128, 0)),
      // The walk ends before the ICMPv6 layer.
      {"RouterAdvertisementToExperimentHost", icmpv6Frame(collectorMAC, "2001:db8:ee00::42", 134, 0), {}, no, yes},

      // ICMPv6 rules 21-22.
      reported("RouterAdvertisement", icmpv6Frame(ipv6MulticastMAC, "ff02::1", 134, 0), {"RA"}),
      unknownSampled("RouterAdvertisementCode1", icmpv6Frame(ipv6MulticastMAC, "ff02::1", 134, 1)),
      identifiedOnly("ListenerQuery", icmpv6Frame(ipv6MulticastMAC, "ff02::1", 130, 0)),
      identifiedOnly("ListenerReport", icmpv6Frame(mac("33:33:00:00:00:fb"), "ff02::fb", 131, 0)),
      identifiedOnly("RouterSolicitation", icmpv6Frame(mac("33:33:00:00:00:02"), "ff02::2", 133, 0)),
      identifiedOnly("NeighbourAdvertisementAnyCode", icmpv6Frame(ipv6MulticastMAC, "ff02::1", 136, 7)),
      identifiedOnly("ListenerReportV2BehindHopByHop",
                     ethernetFrame(mac("33:33:00:00:00:16"), memberMAC, 0x86dd,
                                   ipv6PacketWithRouterAlert(58, memberIPv6, ipv6("ff02::16"),
                                                             icmpv6Message(143, 0, filler(20))))),

      // UDP rules 23-34.
      reported("MacTelnet", udpOverIPv4(broadcastMAC, "255.255.255.255", 20561, 20561, macTelnet),
               {"MikroTik MAC-Telnet"}),
      unknownSampled("MacTelnetPayload10Bytes",
                     udpOverIPv4(broadcastMAC, "255.255.255.255", 20561, 20561, paddedTo(hexBytes("01 00 02"), 10))),
      unknownSampled("MacTelnetOtherSourceByte",
                     udpOverIPv4(broadcastMAC, "255.255.255.255", 20561, 20561, paddedTo(hexBytes("01 00 03"), 11))),
      unknownSampled("MacTelnetToMulticastMAC",
                     udpOverIPv4(ipv4MulticastMAC, "255.255.255.255", 20561, 20561, macTelnet)),
      reported("DHCPv4", udpOverIPv4(broadcastMAC, "255.255.255.255", 68, 67), {"DHCPv4"}),
      unknownSampled("DHCPv4ServerToClient", udpOverIPv4(broadcastMAC, "255.255.255.255", 67, 68)),
      reported("DHCPv6", udpOverIPv6(mac("33:33:00:01:00:02"), "ff02::1:2", 546, 547), {"DHCPv6"}),
      unknownSampled("DHCPv6ToUnicast", udpOverIPv6(collectorMAC, "2001:db8::10", 546, 547)),
      reported("LDP", udpOverIPv4(mac("01:00:5e:00:00:02"), "224.0.0.2", 646, 646), {"LDP"}),
      reported("NTP", udpOverIPv4(mac("01:00:5e:00:01:01"), "224.0.1.1", 123, 123), {"Broadcast NTP"}),
      reported("NetBIOSDatagram", udpOverIPv4(broadcastMAC, "192.0.2.255", 138, 138), {"NetBIOS"}),
      reported("NetBIOSName", udpOverIPv4(broadcastMAC, "192.0.2.255", 137, 137), {"NetBIOS"}),
      reported("MikroTikDiscovery", udpOverIPv4(broadcastMAC, "255.255.255.255", 5678, 5678), {"MikroTik Discovery"}),
      reported("MikroTikDiscoveryOtherSourcePort", udpOverIPv4(broadcastMAC, "255.255.255.255", 40000, 5678),
               {"MikroTik Discovery"}),
      reported("MikroTikDiscoveryIPv6", udpOverIPv6(ipv6MulticastMAC, "ff02::1", 5678, 5678), {"MikroTik Discovery"}),
      unknownSampled("MikroTikDiscoveryOtherSourcePortToMulticastMAC",
                     udpOverIPv6(ipv6MulticastMAC, "ff02::1", 40000, 5678)),
      unknownSampled("MikroTikDiscoveryToSubnetBroadcast", udpOverIPv4(broadcastMAC, "192.0.2.255", 5678, 5678)),
      reported("MDNS", udpOverIPv4(mac("01:00:5e:00:00:fb"), "224.0.0.251", 5353, 5353), {"MDNS"}),
      reported("MDNSFromPort5353", udpOverIPv4(mac("01:00:5e:00:00:fb"), "224.0.0.251", 5353, 40000), {"MDNS"}),
      reported("LLMNR", udpOverIPv6(mac("33:33:00:01:00:03"), "ff02::1:3", 40000, 5355), {"LLMNR"}),
      reported("MDNSToLLMNR", udpOverIPv4(mac("01:00:5e:00:00:fc"), "224.0.0.252", 5353, 5355), {"MDNS", "LLMNR"}),
      reported("SSDP", udpOverIPv4(mac("01:00:5e:7f:ff:fa"), "239.255.255.250", 40000, 1900), {"SSDP"}),
      reported("DNSBroadcast", udpOverIPv4(broadcastMAC, "255.255.255.255", 40000, 53), {"DNS-Broadcast"}),
      unknownSampled("DNSToMulticastMAC", udpOverIPv4(ipv4MulticastMAC, "224.0.0.5", 40000, 53)),
  };
}

// Adds the table row to the common fixture. ClassifierTest already derives from ::testing::Test,
// so the parameter comes in through WithParamInterface. Each row runs as its own test, with a
// fresh decoder and ten tokens.
class RuleTableTest : public ClassifierTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(RuleTableTest, ReportsCountsAndSamples) {
  const FrameCase& c = GetParam();
  const Result result = classify(c.frame);
  EXPECT_EQ(result.labels(), c.labels);
  // One per frame, not per report: the row with IS-IS and CDP has two labels but raises the
  // counter once.
  EXPECT_EQ(result.identified, c.identified ? 1u : 0u);
  EXPECT_EQ(result.samples.size(), c.sampled ? 1u : 0u);
  // Without these two checks, a row expecting no sample would also pass if the frame had been
  // offered as unknown and then dropped.
  EXPECT_EQ(result.droppedByQueue, 0u);
  EXPECT_EQ(result.droppedByLimit, 0u);
}

INSTANTIATE_TEST_SUITE_P(Frames, RuleTableTest, ::testing::ValuesIn(ruleCases()),
                         [](const ::testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

TEST_F(ClassifierTest, KnownBadRecordSharesFrameAndAddressesWithExchangeIdZero) {
  // The source MAC is written in capitals here and in lower case in the check below, so the
  // comparison rests on the address bytes and not on their spelling.
  const Bytes frame = ethernetFrame(mac("01:80:c2:00:00:0e"), mac("0A:BC:DE:F0:12:34"), 0x88cc, filler(40));
  const SharedBytes shared = SharedBytes::copyOf(frame);
  const Result result = classify(shared);
  ASSERT_EQ(result.reports.size(), 1u);
  const BadPacket& record = result.reports[0];
  EXPECT_EQ(record.SourceMAC, mac("0a:bc:de:f0:12:34"));
  EXPECT_EQ(record.TypeOfBad, Label::LLDP);
  // Equal pointers, not just equal contents: the record must share the captured buffer instead of
  // copying it.
  EXPECT_EQ(record.FullPacket.data(), shared.data());
  EXPECT_EQ(record.FullPacket.size(), frame.size());
  EXPECT_EQ(record.TimeDetected, captureInfo.Timestamp);
  // Compares the shared pointers themselves, so the record has to refer to the session's own
  // address list.
  EXPECT_EQ(record.InterfaceAddresses, session.InterfaceAddresses);
  // Stays 0 although the session's exchange ID is 4242; that ID goes into samples, not reports.
  EXPECT_EQ(record.InterfacePDBixID, 0);
}

TEST_F(ClassifierTest, SamplesCarryTheSessionsExchangeId) {
  // Covers both ways to a sample: the unknown frame needs a token, the experiment frame does not.
  // The records must look the same either way.
  for (const Bytes& frame : {unknownFrame(), experimentFrame()}) {
    const SharedBytes shared = SharedBytes::copyOf(frame);
    const Result result = classify(shared);
    ASSERT_EQ(result.samples.size(), 1u);
    const BadPacket& sample = result.samples[0];
    EXPECT_EQ(sample.SourceMAC, mac("02:5e:10:0a:bc:ef"));
    EXPECT_EQ(sample.TypeOfBad, Label::Unknown);
    EXPECT_EQ(sample.FullPacket.data(), shared.data());
    EXPECT_EQ(sample.TimeDetected, captureInfo.Timestamp);
    EXPECT_EQ(sample.InterfaceAddresses, session.InterfaceAddresses);
    EXPECT_EQ(sample.InterfacePDBixID, sessionExchangeID);
  }
}

TEST_F(ClassifierTest, FramesThatFailToDecodeAreOnlyLogged) {
  // A truncated IPv4 header behind an Ethernet header that alone would match
  // the DEC-MOP rule.
  const Bytes truncatedIPv4 = ethernetFrame(decMOPMAC, memberMAC, 0x0800, hexBytes("45 00 00 54 12 34 00 00 01 01"));
  // A second decoder supplies the expected error text, so the test does not repeat its wording.
  // The assertion also makes sure that the frame really fails to decode, without which the case
  // would prove nothing.
  FrameDecoder reference;
  ASSERT_EQ(reference.decode(truncatedIPv4), DecodeOutcome::Error);

  struct Failure {
    Bytes frame;
    std::string message;
  };
  // An empty frame, a frame one byte short of the 14-byte Ethernet header, and an IPv4 header cut
  // off after 10 of its 20 bytes. The last has a valid Ethernet header, so decoding fails one
  // layer further in.
  const std::vector<Failure> failures = {
      {{}, "huh <nil>"},
      {filler(13, 0xff), "huh Ethernet packet too small"},
      {truncatedIPv4, "huh " + reference.errorText()},
  };

  // With the bucket empty, a frame that wrongly asked for a token would show
  // up as a limit drop.
  drainBucket();
  for (const Failure& failure : failures) {
    // Created anew for each failure and before classifying, so it holds the messages of this frame
    // alone. The comparison below then demands exactly one message.
    testing::LogCapture log;
    const Result result = classify(failure.frame);
    EXPECT_EQ(log.messages(), std::vector<std::string>{failure.message});
    EXPECT_TRUE(result.reports.empty());
    EXPECT_TRUE(result.samples.empty());
    EXPECT_EQ(result.identified, 0u);
    EXPECT_EQ(result.droppedByLimit, 0u);
    EXPECT_EQ(result.droppedByQueue, 0u);
  }
}

// Two tokens per second means one every 500 ms. After the bucket is drained, a frame at 0 ms and
// one at 499 ms are refused, and one at 500 ms passes.
TEST_F(ClassifierTest, UnknownFramesAreLimitedToTenAtOnceAndTwoPerSecond) {
  drainBucket();
  Result refused = classify(unknownFrame());
  EXPECT_TRUE(refused.samples.empty());
  EXPECT_EQ(refused.droppedByLimit, 1u);
  EXPECT_EQ(refused.droppedByQueue, 0u);

  clock.advance(std::chrono::milliseconds(499));
  EXPECT_EQ(classify(unknownFrame()).droppedByLimit, 1u);
  // Completes the 500 ms. The refused attempt at 499 ms must not throw away the time gathered so
  // far, or this frame would be refused too.
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(classify(unknownFrame()).samples.size(), 1u);
  // The single refilled token was spent by the frame before, and the clock has not moved since.
  EXPECT_EQ(classify(unknownFrame()).droppedByLimit, 1u);
}

TEST_F(ClassifierTest, ExperimentPacketsBypassTheEmptyBucket) {
  drainBucket();
  // Type 129 here, while the table uses 128 and 134 to the same host: the destination decides, not
  // the ICMPv6 type.
  const Bytes experimentV6 = icmpv6Frame(collectorMAC, "2001:db8:ee00::42", 129, 0);
  for (const Bytes& frame : {experimentFrame(), experimentV6}) {
    const Result result = classify(frame);
    EXPECT_EQ(result.samples.size(), 1u);
    EXPECT_EQ(result.droppedByLimit, 0u);
  }
  // Nor did they spend tokens refilled meanwhile.
  clock.advance(std::chrono::milliseconds(500));
  // The 500 ms refilled exactly one token. Had this frame taken it, the unknown frame below would
  // be refused.
  classify(experimentFrame());
  EXPECT_EQ(classify(unknownFrame()).samples.size(), 1u);
}

TEST_F(ClassifierTest, IdentifiedFramesDrawNoTokens) {
  // Forty identified frames, half of them reported as DHCPv4 and half not reported. If either kind
  // drew tokens, the ten in the bucket would run out and drainBucket would fail at its first
  // missing sample.
  for (int i = 0; i < 20; ++i) {
    classify(identifiedFrame());
    classify(udpOverIPv4(broadcastMAC, "255.255.255.255", 68, 67));
  }
  drainBucket();
  // Shows that the ten frames of drainBucket did empty the bucket, so it held ten tokens and no
  // more.
  EXPECT_EQ(classify(unknownFrame()).droppedByLimit, 1u);
}

TEST_F(ClassifierTest, FullUnknownQueueDropsSamplesAndCountsThem) {
  // offer() does not wait; it returns false once the queue is full, which ends the loop.
  while (unknown.offer(placeholder())) {
  }
  const uint64_t queueBefore = totalUnknownBadPacketsDropQueue.load();
  const uint64_t limitBefore = totalUnknownBadPacketsDropLimit.load();
  // The bucket is still full, so the frame gets its token and reaches the full queue. The loss
  // must therefore be counted as a queue drop and not as a limit drop.
  classifyFrame(SharedBytes::copyOf(unknownFrame()), captureInfo, session);
  EXPECT_EQ(totalUnknownBadPacketsDropQueue.load() - queueBefore, 1u);
  EXPECT_EQ(totalUnknownBadPacketsDropLimit.load() - limitBefore, 0u);
  EXPECT_EQ(unknown.size(), unknown.capacity());
}

TEST_F(ClassifierTest, FullUnknownQueueMakesExperimentRepliesWaitNotDrop) {
  while (unknown.offer(placeholder())) {
  }
  const uint64_t queueBefore = totalUnknownBadPacketsDropQueue.load();
  std::atomic<bool> returned{false};
  // classifyFrame is expected to block until there is room, so it runs on its own thread while
  // this one makes that room.
  std::thread capture([&] {
    classifyFrame(SharedBytes::copyOf(experimentFrame()), captureInfo, session);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());

  ASSERT_TRUE(unknown.tryTake().has_value());
  // Wait for the thread before reading the queue: only then is the delayed sample certain to be in
  // it.
  capture.join();
  EXPECT_EQ(totalUnknownBadPacketsDropQueue.load(), queueBefore);
  // The queue hands out records in order, so the one that had to wait comes last, behind the
  // placeholders. Its exchange ID of 4242 tells it from a placeholder, which has 0.
  BadPacket last;
  while (auto sample = unknown.tryTake()) last = std::move(*sample);
  EXPECT_EQ(last.TypeOfBad, Label::Unknown);
  EXPECT_EQ(last.InterfacePDBixID, sessionExchangeID);
}

// Reports wait for room instead of being dropped. The queue is filled by comparing size with
// capacity, because put() on a full queue would block the test itself.
TEST_F(ClassifierTest, FullKnownBadQueueMakesTheClassifierWait) {
  while (knownBad.size() < knownBad.capacity()) knownBad.put(placeholder());
  std::atomic<bool> returned{false};
  std::thread capture([&] {
    classifyFrame(SharedBytes::copyOf(udpOverIPv4(broadcastMAC, "255.255.255.255", 68, 67)), captureInfo, session);
    returned = true;
  });
  // However long we look, the report cannot be handed over while the queue
  // is full, so the call must still be waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());

  ASSERT_TRUE(knownBad.tryTake().has_value());
  capture.join();
  std::vector<std::string> labels;
  while (auto record = knownBad.tryTake()) labels.push_back(labelText(record->TypeOfBad));
  // One placeholder was taken out and the waiting report moved in, so the queue is exactly full
  // again, with the report at the end.
  ASSERT_EQ(labels.size(), knownBad.capacity());
  EXPECT_EQ(labels.back(), "DHCPv4");
}

// The decoder keeps the IP records of earlier frames; only the layers this
// frame decoded may count.
TEST_F(ClassifierTest, RulesIgnoreIPHeadersLeftByEarlierFrames) {
  EXPECT_EQ(classify(udpOverIPv6(mac("33:33:00:01:00:02"), "ff02::1:2", 546, 547)).labels(),
            std::vector<std::string>{"DHCPv6"});
  // The DHCPv6 ports over IPv4 match no rule. If the IPv6 header of the previous frame still
  // counted, this frame would be reported as DHCPv6.
  const Result dhcpv6OverIPv4 = classify(udpOverIPv4(broadcastMAC, "255.255.255.255", 546, 547));
  EXPECT_TRUE(dhcpv6OverIPv4.reports.empty());
  EXPECT_EQ(dhcpv6OverIPv4.samples.size(), 1u);

  // Several IPv4 broadcasts in a row, so that the IPv6 frame that follows has to be judged by its
  // own header, whatever the decoder still holds from these.
  for (int i = 0; i < 3; ++i) classify(udpOverIPv4(broadcastMAC, "255.255.255.255", 5678, 5678));
  EXPECT_EQ(classify(udpOverIPv6(ipv6MulticastMAC, "ff02::1", 5678, 5678)).labels(),
            std::vector<std::string>{"MikroTik Discovery"});
  // Over IPv6 but not to all nodes: the IPv4 broadcast seen before must not
  // make it one.
  classify(udpOverIPv4(broadcastMAC, "255.255.255.255", 5678, 5678));
  EXPECT_TRUE(classify(udpOverIPv6(mac("33:33:00:00:00:02"), "ff02::2", 5678, 5678)).reports.empty());
  // Likewise an IPv6 all-nodes packet seen before an IPv4 one.
  classify(udpOverIPv6(ipv6MulticastMAC, "ff02::1", 5678, 5678));
  EXPECT_TRUE(classify(udpOverIPv4(broadcastMAC, "192.0.2.255", 5678, 5678)).reports.empty());
}

}  // namespace
}  // namespace ixsentry
