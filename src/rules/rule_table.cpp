/*
 * Walks a decoded frame's layers in order and runs the tests for each layer's kind, gathering the
 * outcome in one Walk object. A test can report a label, which also marks the frame identified,
 * mark it identified without a label, or flag an experiment packet. The tests within a layer are
 * independent of each other, so one frame can report several labels. The decoder's records are
 * reused from frame to frame, so a test may read another layer's record only when this frame
 * listed that layer.
 */
#include "rules/rule_table.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ixsentry {
namespace {

constexpr MACAddress broadcastMAC = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
// DEC MOP remote console multicast.
constexpr MACAddress decMOPMAC = {0xab, 0x00, 0x00, 0x02, 0x00, 0x00};
// The multicast address that CDP (and other Cisco LLC protocols) use.
constexpr MACAddress cdpMAC = {0x01, 0x00, 0x0c, 0xcc, 0xcc, 0xcc};
constexpr IPv4Address limitedBroadcast = {255, 255, 255, 255};

// A test reading past the end of the bytes simply does not match.
template <size_t N>
bool startsWith(std::span<const uint8_t> bytes, const uint8_t (&prefix)[N]) {
  return bytes.size() >= N && std::equal(prefix, prefix + N, bytes.begin());
}

bool listed(const DecodedLayers& layers, LayerKind kind) {
  return std::find(layers.begin(), layers.end(), kind) != layers.end();
}

// The state of one walk: the verdict so far and whether the walk stops
// before the next layer.
class Walk {
 public:
  explicit Walk(ReportSink onReport) : onReport_(onReport) {}

  // Hands over every match as it comes and merges nothing, so a label that two rules share can
  // reach the sink twice.
  void report(Label label) {
    verdict_.identified = true;
    onReport_(label);
  }
  void identify() { verdict_.identified = true; }
  // Stops only the layers that follow; the current layer's remaining tests still run. It leaves
  // `identified` alone, so a caller has to look at both flags.
  void experiment() {
    verdict_.experimentPacket = true;
    breakout_ = true;
  }

  bool breakout() const { return breakout_; }
  const FrameVerdict& verdict() const { return verdict_; }

 private:
  // Refers to the caller's callable, which outlives the walk because a Walk exists only inside
  // matchRules.
  ReportSink onReport_;
  FrameVerdict verdict_;
  bool breakout_ = false;
};

void testEthernet(const EthernetLayer& ethernet, Walk& walk) {
  const std::span<const uint8_t> payload = ethernet.Payload;
  const bool llc = ethernet.EtherType == EtherTypeLLC;

  // In an LLC frame the payload starts with the two service access points and the control byte;
  // here the fourth byte tells ES-IS (0x82) from IS-IS (0x83).
  static constexpr uint8_t esisHeader[] = {0xfe, 0xfe, 0x03, 0x82};
  static constexpr uint8_t isisHeader[] = {0xfe, 0xfe, 0x03, 0x83};
  static constexpr uint8_t extremeSNAP[] = {0xaa, 0xaa, 0x03, 0x00, 0xe0, 0x2b};
  static constexpr uint8_t stpHeader[] = {0x42, 0x42, 0x03, 0x00, 0x00};
  static constexpr uint8_t aristaOUI[] = {0x00, 0x1c, 0x73};

  // The length test is stricter than the prefix needs: a 22-byte payload with the right first four
  // bytes is not reported, one of 23 bytes is.
  if (llc && payload.size() > 22 && startsWith(payload, esisHeader)) walk.report(Label::ESIS);
  if (llc && payload.size() > 22 && startsWith(payload, isisHeader)) walk.report(Label::ISIS);
  if (llc && startsWith(payload, extremeSNAP)) walk.identify();
  if (llc && payload.size() > 30 && startsWith(payload, stpHeader)) walk.report(Label::STP);
  if (ethernet.EtherType == 0x9998) walk.identify();
  if (ethernet.EtherType == 0x88b7 && startsWith(payload, aristaOUI)) walk.identify();
  // PPPoE discovery, PPPoE session and plain PPP share one label.
  if (ethernet.EtherType == 0x8863 || ethernet.EtherType == 0x8864 || ethernet.EtherType == 0x880b) {
    walk.report(Label::PPOE);
  }
  if (ethernet.EtherType == 0x88cc) walk.report(Label::LLDP);
  if (ethernet.EtherType == 0x8902) walk.report(Label::IEEE8021Q);
  if (ethernet.EtherType == 0x88bf) walk.report(Label::RoMON);
  // One condition for both signs, so a frame that has the EtherType and the multicast address is
  // still reported once.
  if (ethernet.EtherType == 0x6002 || ethernet.DstMAC == decMOPMAC) walk.report(Label::DECMOP);
  if (llc && ethernet.DstMAC == cdpMAC) walk.report(Label::CDP);
}

void testIPv4(const IPv4Layer& ipv4, const IPv4Address& experimentIPv4, Walk& walk) {
  if (ipv4.Protocol == 89) walk.report(Label::OSPF);
  if (ipv4.Protocol == 103) walk.report(Label::PIM);
  if (ipv4.Protocol == 112) walk.report(Label::VRRP);
  // Only the destination counts: an ICMP packet sent by the experiment host is not an experiment
  // packet.
  if (ipv4.Protocol == 1 && ipv4.DstIP == experimentIPv4) walk.experiment();
  if (ipv4.Protocol == 2) walk.identify();  // IGMP
}

void testIPv6(const IPv6Layer& ipv6, const IPv6Address& experimentIPv6, Walk& walk) {
  // The fixed header's own Next Header: behind a Hop-by-Hop header it is 0
  // and none of these match.
  if (ipv6.NextHeader == 89) walk.report(Label::OSPFv3);
  if (ipv6.NextHeader == 103) walk.report(Label::PIM);
  // Ending the walk here keeps the ICMPv6 layer behind this header from being tested.
  if (ipv6.NextHeader == 58 && ipv6.DstIP == experimentIPv6) walk.experiment();
}

void testICMPv6(const ICMPv6Layer& icmpv6, Walk& walk) {
  // TypeCode holds the type in the high byte and the code in the low one: 0x8600 gives type 0x86,
  // which is 134. A router advertisement with code 1 (0x8601) matches neither test below.
  const uint8_t type = static_cast<uint8_t>(icmpv6.TypeCode >> 8);
  if (icmpv6.TypeCode == 0x8600) walk.report(Label::RA);  // type 134, code 0
  // Multicast listener query and reports, router solicitation, neighbour
  // advertisement: known, harmless, any code.
  if (type == 130 || type == 131 || type == 133 || type == 136 || type == 143) walk.identify();
}

void testUDP(const FrameDecoder& decoder, Walk& walk) {
  const UDPLayer& udp = decoder.udp();
  const EthernetLayer& ethernet = decoder.ethernet();  // always listed before UDP
  const DecodedLayers& layers = decoder.decodedLayers();
  const uint16_t src = udp.SrcPort;
  const uint16_t dst = udp.DstPort;
  const bool toBroadcastMAC = ethernet.DstMAC == broadcastMAC;
  // The IP records count only when this frame filled them; otherwise they
  // still hold an earlier frame's header.
  const bool hasIPv4 = listed(layers, LayerKind::IPv4);
  const bool hasIPv6 = listed(layers, LayerKind::IPv6);

  // The size test must come first, as it guards the reads of bytes 0 and 2.
  if (dst == 20561 && toBroadcastMAC && udp.Payload.size() > 10 && udp.Payload[0] == 0x01 &&
      udp.Payload[2] == ethernet.SrcMAC[0]) {
    walk.report(Label::MikroTikMACTelnet);
  }
  // Matches the client's side only; a server's answer from port 67 to 68 is not reported.
  if (dst == 67 && src == 68) walk.report(Label::DHCPv4);
  // A first address byte of 0xff means IPv6 multicast, so a request sent to a server's unicast
  // address does not match.
  if (dst == 547 && src == 546 && hasIPv6 && decoder.ipv6().DstIP[0] == 0xff) walk.report(Label::DHCPv6);
  if (dst == 646 && src == 646) walk.report(Label::LDP);
  if (dst == 123 && src == 123) walk.report(Label::BroadcastNTP);
  if (dst == 138 && src == 138) walk.report(Label::NetBIOS);
  if (dst == 137 && src == 137) walk.report(Label::NetBIOS);
  // Needs a broadcast or all-nodes IP destination as well as a matching port or MAC: source port
  // 40000 passes with the broadcast MAC, but not with a unicast one.
  if (dst == 5678 && (src == 5678 || toBroadcastMAC) &&
      ((hasIPv4 && decoder.ipv4().DstIP == limitedBroadcast) || (hasIPv6 && decoder.ipv6().DstIP == IPv6AllNodes))) {
    walk.report(Label::MikroTikDiscovery);
  }
  // Either port is enough, so answers are reported as well as queries; the SSDP test below looks
  // at the destination port only.
  if (dst == 5353 || src == 5353) walk.report(Label::MDNS);
  if (dst == 5355 || src == 5355) walk.report(Label::LLMNR);
  if (dst == 1900) walk.report(Label::SSDP);
  if (dst == 53 && toBroadcastMAC) walk.report(Label::DNSBroadcast);
}

}  // namespace

FrameVerdict matchRules(const FrameDecoder& decoder, const ExperimentHosts& experimentHosts, ReportSink onReport) {
  Walk walk(onReport);
  for (const LayerKind kind : decoder.decodedLayers()) {
    // Tested before each layer, so the layer that raised the flag has finished its own tests.
    if (walk.breakout()) break;
    switch (kind) {
      case LayerKind::Ethernet: testEthernet(decoder.ethernet(), walk); break;
      case LayerKind::IPv4: testIPv4(decoder.ipv4(), experimentHosts.ipv4, walk); break;
      case LayerKind::IPv6: testIPv6(decoder.ipv6(), experimentHosts.ipv6, walk); break;
      case LayerKind::ICMPv6: testICMPv6(decoder.icmpv6(), walk); break;
      case LayerKind::UDP: testUDP(decoder, walk); break;
      case LayerKind::TCP:  // decoded, but no rule looks at it
        break;
    }
  }
  return walk.verdict();
}

}  // namespace ixsentry
