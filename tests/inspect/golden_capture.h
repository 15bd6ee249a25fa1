// The golden capture: one frame for every rule of the table (a few rules get
// a second frame for an edge that changes the verdict), frames no rule knows,
// experiment pings and frames the decoder refuses, each with the JSON line
// ixsentry-inspect must print for it. The lines were written by hand from
// the rule table and the decoder's behaviour, not copied from the tool.
// Strings follow the report JSON's string rule, so "<" and ">" in error
// texts are written \u003c and \u003e.
//
// Frame i (1-based) is stamped 2021-03-01T12:00:05Z plus i-1 seconds plus
// its microseconds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "capture/capture_test_tools.h"
#include "support/frame_builder.h"

namespace ixsentry::testing {

// Keeps captured frames and their expected JSON lines side by side in one table, and turns that
// table into a capture stream and into the text that must come out for it. Helpers in golden wrap
// a payload in UDP, IP and Ethernet from the inside out, and goldenFrames() pairs the results with
// their lines. goldenCapture() and goldenJSONLines() walk the same table in the same order, so
// position alone ties a record to its line. Seconds are not stored in the table but counted up
// from this start: entry 1 is at 1614600005, entry 47 at 1614600051.
inline constexpr uint32_t goldenFirstSecond = 1614600005;  // 2021-03-01T12:00:05Z

// Frame number and second are not fields because they follow from the position in the table. Both
// are still spelled out inside jsonLine, so inserting, removing or moving an entry means rewriting
// the "frame" and "time" of each line whose position shifts.
struct GoldenFrame {
  const char* what;
  // The bytes from the destination MAC on, without a frame check sequence, which is why the usual
  // minimum here is 60 and not 64. The size becomes the captured length and has to equal "length"
  // in the line. It may be zero, as in entry 44.
  Bytes frame;
  // The part of the timestamp below one second, so it must stay under 1000000. Entry 1 has 120,
  // printed as "05.00012Z" with the trailing zero dropped; an entry with 0 prints no fraction.
  uint32_t microseconds;
  // Holds no newline, since goldenJSONLines() adds it. The allocation test also searches this text
  // for "decode":"error" to count malformed frames, so the spelling without spaces matters there
  // as well.
  const char* jsonLine;
};

namespace golden {

// Source of the frames unless they name another one, so it is the "src" of most lines. The first
// octet 02 marks a locally administered unicast address.
inline const MAC S = mac("02:00:00:00:00:01");
// A second source, used by entries 3, 9, 16 and 37, so that "src" is seen to come from the frame
// and the capture has more than one sender.
inline const MAC T = mac("02:00:00:00:00:02");
inline const MAC broadcast = mac("ff:ff:ff:ff:ff:ff");
inline const MAC multicast = mac("01:00:5e:00:00:01");
// The group bit is clear, and the address differs from both sources. Pings to the experiment hosts
// go here, so entries 17, 21 and 23 owe their verdict to the IP destination and not to a special
// MAC.
inline const MAC unicast = mac("02:00:00:00:00:ee");

// The IPv4 source is the same for all callers; only the destination, the protocol and the MAC
// addresses vary. src comes last with a default because few entries need another sender, as the
// VRRP one does with T.
inline Bytes overIPv4(const MAC& dst, uint8_t protocol, const char* to, const Bytes& payload, const MAC& src = S) {
  // Padding is added last, outside the IPv4 packet, so the length in the IP header still describes
  // only the real data. With 24 payload bytes the frame is 14 + 20 + 24 = 58 bytes and gets 2
  // more. Padding the payload instead would turn the filler into protocol data, and entry 40 could
  // no longer show a UDP datagram without data.
  return paddedToMinimum(ethernetFrame(dst, src, 0x0800, ipv4Packet(protocol, ipv4("203.0.113.9"), ipv4(to), payload)));
}

// Unlike overIPv4() this always sends from S and does not pad. The Ethernet and IPv6 headers take
// 54 bytes, so a payload under 6 bytes would give a frame below 60; the shortest one in the table
// has 16 and gives the 70 seen in the lines.
inline Bytes overIPv6(const MAC& dst, uint8_t nextHeader, const char* to, const Bytes& payload) {
  // nextHeader goes straight into the fixed IPv6 header, so no extension header can be placed in
  // between. Entry 24 needs a Hop-by-Hop header and therefore builds its frame without this
  // helper.
  return ethernetFrame(dst, S, 0x86dd, ipv6Packet(nextHeader, ipv6("fe80::1"), ipv6(to), payload));
}

// Ports are given source first, then destination; swapped ones would compile unnoticed. Eight data
// bytes make 14 + 20 + 8 + 8 = 50 bytes, which overIPv4() pads to 60.
inline Bytes overUDPv4(const MAC& dst, const char* to, uint16_t srcPort, uint16_t dstPort, const Bytes& data) {
  return overIPv4(dst, 17, to, udpDatagram(srcPort, dstPort, data));
}

// The IPv6 twin of overUDPv4(). Having both lets the table send the same ports over either
// version: 546 to 547 is labelled DHCPv6 in entry 27 and gets no label over IPv4 in entry 28.
inline Bytes overUDPv6(const MAC& dst, const char* to, uint16_t srcPort, uint16_t dstPort, const Bytes& data) {
  return overIPv6(dst, 17, to, udpDatagram(srcPort, dstPort, data));
}

// Damages one field of an otherwise well-formed frame. It takes the frame by value, so the
// caller's copy stays as it was, and it recomputes neither lengths nor checksums. Offsets count
// from the start of the Ethernet header: 14 is the first IPv4 byte, where 0x43 means version 4
// with a header length of 3 words.
inline Bytes withByte(Bytes frame, size_t at, uint8_t value) {
  // at() throws when the offset lies outside the frame, so a wrong offset fails loudly. Offset 39
  // is 14 + 20 + 5, the low byte of the UDP length; the high byte is already 0 for a 16-byte
  // datagram, so writing 5 there makes the field exactly 5.
  frame.at(at) = value;
  return frame;
}

// Cuts a packet before it is wrapped in Ethernet, so the header inside still promises more than is
// there. Entry 47 keeps 30 of 48 IPv6 bytes, and 14 + 30 gives its length of 44, left unpadded
// because padding would fill the gap again.
inline Bytes firstBytes(Bytes bytes, size_t count) {
  // count must not exceed the size: resize() would then append zero bytes instead of cutting.
  bytes.resize(count);
  return bytes;
}

}  // namespace golden

// The lines also fix how the verdicts combine. An experiment ping keeps the disposition
// "experiment" even when a rule matches too, as in entry 38, which is labelled and identified as
// well. A decode error gives "skipped" and no labels, so entry 45 is not reported although it goes
// to the same MAC as entry 38. "decode":"unsupported" does not stand in the way of a match, and
// "ok" does not imply one.
inline const std::vector<GoldenFrame>& goldenFrames() {
  using namespace golden;
  static const std::vector<GoldenFrame> frames = {
      {"ES-IS: LLC payload of 23 bytes beginning FE FE 03 82",
       paddedToMinimum(llcFrame(mac("09:00:2b:00:00:04"), S, paddedTo(hexBytes("fe fe 03 82"), 23))), 120,
       R"json({"frame":1,"time":"2021-03-01T12:00:05.00012Z","length":60,"src":"02:00:00:00:00:01","layers":["Ethernet"],"decode":"unsupported","labels":["ES-IS"],"identified":true,"experiment":false,"disposition":"known"})json"},
      {"not ES-IS: the same with only 22 bytes",
       paddedToMinimum(llcFrame(mac("09:00:2b:00:00:04"), S, paddedTo(hexBytes("fe fe 03 82"), 22))), 0,
       R"json({"frame":2,"time":"2021-03-01T12:00:06Z","length":60,"src":"02:00:00:00:00:01","layers":["Ethernet"],"decode":"unsupported","labels":[],"identified":false,"experiment":false,"disposition":"unknown"})json"},
      {"IS-IS", paddedToMinimum(llcFrame(mac("09:00:2b:00:00:05"), T, paddedTo(hexBytes("fe fe 03 83"), 23))), 0,
       R"json({"frame":3,"time":"2021-03-01T12:00:07Z","length":60,"src":"02:00:00:00:00:02","layers":["Ethernet"],"decode":"unsupported","labels":["IS-IS"],"identified":true,"experiment":false,"disposition":"known"})json"},
      {"SNAP with the Extreme Networks OUI: identified only",
       paddedToMinimum(llcFrame(mac("01:e0:2b:00:00:00"), S, paddedTo(hexBytes("aa aa 03 00 e0 2b"), 10))), 0,
       R"json({"frame":4,"time":"2021-03-01T12:00:08Z","length":60,"src":"02:00:00:00:00:01","layers":["Ethernet"],"decode":"unsupported","labels":[],"identified":true,"experiment":false,"disposition":"known"})json"},
      {"STP: BPDU of 35 bytes",
       paddedToMinimum(llcFrame(mac("01:80:c2:00:00:00"), S, paddedTo(hexBytes("42 42 03 00 00 00"), 35))), 0,
       R"json({"frame":5,"time":"2021-03-01T12:00:09Z","length":60,"src":"02:00:00:00:00:01","layers":["Ethernet"],"decode":"unsupported","labels":["STP"],"identified":true,"experiment":false,"disposition":"known"})json"},
      {"EtherType 0x9998: identified only", ethernetFrame(multicast, S, 0x9998, filler(46)), 0,
       R"json({"frame":6,"time":"2021-03-01T12:00:10Z","length":60,"src":"02:00:00:00:00:01","layers":["Ethernet"],"decode":"unsupported","labels":[],"identified":true,"experiment":false,"disposition":"known"})json"},
      {"EtherType 0x88B7 with the Arista OUI: identified only",
       ethernetFrame(multicast, S, 0x88b7, paddedTo(hexBytes("00 1c 73"), 46)), 0,
       R"json({"frame":7,"time":"2021-03-01T12:00:11Z","length":60,"src":"02:00:00:00:00:01","layers":["Ethernet"],"decode":"unsupported","labels":[],"identified":true,"experiment":false,"disposition":"known"})json"},
      {"PPPoE discovery", ethernetFrame(broadcast, S, 0x8863, filler(46)), 0,
       R"json({"frame":8,"time":"2021-03-01T12:00:12Z","length":60,"src":"02:00:00:00:00:01","layers":["Ethernet"],"decode":"unsupported","labels":["PPOE"],"identified":true,"experiment":false,"disposition":"known"})json"},
      {"LLDP", ethernetFrame(mac("01:80:c2:00:00:0e"), T, 0x88cc, filler(46)), 0,
       R"json({"frame":9,"time":"2021-03-01T12:00:13Z","length":60,"src":"02:00:00:00:00:02","layers":["Ethernet"],"decode":"unsupported","labels":["LLDP"],"identified":true,"experiment":false,"disposition":"known"})json"},
      {"connectivity fault management", ethernetFrame(mac("01:80:c2:00:00:30"), S, 0x8902, filler(46)), 0,
       R"json({"frame":10,"time":"2021-03-01T12:00:14Z","length":60,"src":"02:00:00:00:00:01","layers":["Ethernet"],"decode":"unsupported","labels":["IEEE 802.1Q"],"identified":true,"experiment":false,"disposition":"known"})json"},
      {"MikroTik RoMON", ethernetFrame(broadcast, S, 0x88bf, filler(46)), 0,
       R"json({"frame":11,"time":"2021-03-01T12:00:15Z","length":60,"src":"02:00:00:00:00:01","layers":["Ethernet"],"decode":"unsupported","labels":["RoMON"],"identified":true,"experiment":false,"disposition":"known"})json"},
      {"DEC MOP by EtherType", ethernetFrame(multicast, S, 0x6002, filler(46)), 0,
       R"json({"frame":12,"time":"2021-03-01T12:00:16Z","length":60,"src":"02:00:00:00:00:01","layers":["Ethernet"],"decode":"unsupported","labels":["DEC-MOP"],"identified":true,"experiment":false,"disposition":"known"})json"},
      {"CDP", paddedToMinimum(llcFrame(mac("01:00:0c:cc:cc:cc"), S, paddedTo(hexBytes("aa aa 03 00 00 0c 20 00"), 40))),
       0,
       R"json({"frame":13,"time":"2021-03-01T12:00:17Z","length":60,"src":"02:00:00:00:00:01","layers":["Ethernet"],"decode":"unsupported","labels":["CDP"],"identified":true,"experiment":false,"disposition":"known"})json"},
      {"OSPF",
       overIPv4(mac("01:00:5e:00:00:05"), 89, "224.0.0.5", filler(24)), 0, R"json({"frame":14,"time":"2021-03-01T12:00:18Z","length":60,"src":"02:00:00:00:00:01","layers":["Ethernet","IPv4"],"decode":"unsupported","labels":["OSPF"],"identified":true,"experiment":false,"disposition":"known"})json"},
      {"PIM over IPv4", overIPv4(mac("01:00:5e:00:00:0d"), 103, "224.0.0.13", filler(24)), 0,
       R"json({"frame":15,"time":"2021-03-01T12:00:19Z","length":60,"src":"02:00:00:00:00:01","layers":["Ethernet","IPv4"],"decode":"unsupported","labels":["PIM"],"identified":true,"experiment":false,"disposition":"known"})json"},
      {"VRRP", overIPv4(mac("01:00:5e:00:00:12"), 112, "224.0.0.18", filler(24), T), 0,
       R"json({"frame":16,"time":"2021-03-01T12:00:20Z","length":60,"src":"02:00:00:00:00:02","layers":["Ethernet","IPv4"],"decode":"unsupported","labels":["VRRP"],"identified":true,"experiment":false,"disposition":"known"})json"},
      {"ICMP echo request to the experiment IPv4 host", overIPv4(unicast, 1, "198.51.100.42", icmpEchoRequest()), 0,
       R"json({"frame":17,"time":"2021-03-01T12:00:21Z","length":60,"src":"02:00:00:00:00:01","layers":["Ethernet","IPv4"],"decode":"unsupported","labels":[],"identified":false,"experiment":true,"disposition":"experiment"})json"},
      {"IGMP: identified only", overIPv4(mac("01:00:5e:00:00:16"), 2, "224.0.0.22", filler(8)), 0,
       R"json({"frame":18,"time":"2021-03-01T12:00:22Z","length":60,"src":"02:00:00:00:00:01","layers":["Ethernet","IPv4"],"decode":"unsupported","labels":[],"identified":true,"experiment":false,"disposition":"known"})json"},
      {"OSPFv3", overIPv6(mac("33:33:00:00:00:05"), 89, "ff02::5", filler(16)), 0,
       R"json({"frame":19,"time":"2021-03-01T12:00:23Z","length":70,"src":"02:00:00:00:00:01","layers":["Ethernet","IPv6"],"decode":"unsupported","labels":["OSPFv3"],"identified":true,"experiment":false,"disposition":"known"})json"},
      {"PIM over IPv6", overIPv6(mac("33:33:00:00:00:0d"), 103, "ff02::d", filler(16)), 0,
       R"json({"frame":20,"time":"2021-03-01T12:00:24Z","length":70,"src":"02:00:00:00:00:01","layers":["Ethernet","IPv6"],"decode":"unsupported","labels":["PIM"],"identified":true,"experiment":false,"disposition":"known"})json"},
      {"ICMPv6 echo request to the experiment IPv6 host",
       overIPv6(unicast, 58, "2001:db8:ee00::42", icmpv6Message(128, 0, filler(8))), 0,
       R"json({"frame":21,"time":"2021-03-01T12:00:25Z","length":70,"src":"02:00:00:00:00:01","layers":["Ethernet","IPv6","ICMPv6"],"decode":"unsupported","labels":[],"identified":false,"experiment":true,"disposition":"experiment"})json"},
      {"router advertisement", overIPv6(mac("33:33:00:00:00:01"), 58, "ff02::1", icmpv6Message(134, 0, filler(8))), 0,
       R"json({"frame":22,"time":"2021-03-01T12:00:26Z","length":70,"src":"02:00:00:00:00:01","layers":["Ethernet","IPv6","ICMPv6"],"decode":"unsupported","labels":["RA"],"identified":true,"experiment":false,"disposition":"known"})json"},
      {"router advertisement to the experiment IPv6 host: the walk ends before ICMPv6",
       overIPv6(unicast, 58, "2001:db8:ee00::42", icmpv6Message(134, 0, filler(8))), 0,
       R"json({"frame":23,"time":"2021-03-01T12:00:27Z","length":70,"src":"02:00:00:00:00:01","layers":["Ethernet","IPv6","ICMPv6"],"decode":"unsupported","labels":[],"identified":false,"experiment":true,"disposition":"experiment"})json"},
      {"multicast listener report behind a Hop-by-Hop header: identified only",
       ethernetFrame(
           mac("33:33:00:00:00:16"), S, 0x86dd,
           ipv6PacketWithRouterAlert(58, ipv6("fe80::1"), ipv6("ff02::16"), icmpv6Message(143, 0, filler(20)))),
       0,
       R"json({"frame":24,"time":"2021-03-01T12:00:28Z","length":90,"src":"02:00:00:00:00:01","layers":["Ethernet","IPv6","ICMPv6"],"decode":"unsupported","labels":[],"identified":true,"experiment":false,"disposition":"known"})json"},
      {"MikroTik MAC-Telnet",
       overUDPv4(broadcast, "255.255.255.255", 40000, 20561, hexBytes("01 00 02 00 00 00 00 00 00 00 00 00")), 0,
       R"json({"frame":25,"time":"2021-03-01T12:00:29Z","length":60,"src":"02:00:00:00:00:01","layers":["Ethernet","IPv4","UDP"],"decode":"unsupported","labels":["MikroTik MAC-Telnet"],"identified":true,"experiment":false,"disposition":"known"})json"},
      {"DHCPv4",
       overUDPv4(broadcast, "255.255.255.255", 68, 67, filler(8)), 0, R"json({"frame":26,"time":"2021-03-01T12:00:30Z","length":60,"src":"02:00:00:00:00:01","layers":["Ethernet","IPv4","UDP"],"decode":"unsupported","labels":["DHCPv4"],"identified":true,"experiment":false,"disposition":"known"})json"},
      {"DHCPv6 to a multicast group", overUDPv6(mac("33:33:00:01:00:02"), "ff02::1:2", 546, 547, filler(8)), 0,
       R"json({"frame":27,"time":"2021-03-01T12:00:31Z","length":70,"src":"02:00:00:00:00:01","layers":["Ethernet","IPv6","UDP"],"decode":"unsupported","labels":["DHCPv6"],"identified":true,"experiment":false,"disposition":"known"})json"},
      {"DHCPv6 ports over IPv4: never DHCPv6", overUDPv4(multicast, "224.0.0.1", 546, 547, filler(8)), 0,
       R"json({"frame":28,"time":"2021-03-01T12:00:32Z","length":60,"src":"02:00:00:00:00:01","layers":["Ethernet","IPv4","UDP"],"decode":"unsupported","labels":[],"identified":false,"experiment":false,"disposition":"unknown"})json"},
      {"LDP hello", overUDPv4(mac("01:00:5e:00:00:02"), "224.0.0.2", 646, 646, filler(8)), 0,
       R"json({"frame":29,"time":"2021-03-01T12:00:33Z","length":60,"src":"02:00:00:00:00:01","layers":["Ethernet","IPv4","UDP"],"decode":"unsupported","labels":["LDP"],"identified":true,"experiment":false,"disposition":"known"})json"},
      {"NTP", overUDPv4(broadcast, "192.0.2.255", 123, 123, filler(8)), 0,
       R"json({"frame":30,"time":"2021-03-01T12:00:34Z","length":60,"src":"02:00:00:00:00:01","layers":["Ethernet","IPv4","UDP"],"decode":"unsupported","labels":["Broadcast NTP"],"identified":true,"experiment":false,"disposition":"known"})json"},
      {"NetBIOS datagram service", overUDPv4(broadcast, "192.0.2.255", 138, 138, filler(8)), 0,
       R"json({"frame":31,"time":"2021-03-01T12:00:35Z","length":60,"src":"02:00:00:00:00:01","layers":["Ethernet","IPv4","UDP"],"decode":"unsupported","labels":["NetBIOS"],"identified":true,"experiment":false,"disposition":"known"})json"},
      {"NetBIOS name service", overUDPv4(broadcast, "192.0.2.255", 137, 137, filler(8)), 0,
       R"json({"frame":32,"time":"2021-03-01T12:00:36Z","length":60,"src":"02:00:00:00:00:01","layers":["Ethernet","IPv4","UDP"],"decode":"unsupported","labels":["NetBIOS"],"identified":true,"experiment":false,"disposition":"known"})json"},
      {"MikroTik neighbour discovery", overUDPv4(broadcast, "255.255.255.255", 5678, 5678, filler(8)), 0,
       R"json({"frame":33,"time":"2021-03-01T12:00:37Z","length":60,"src":"02:00:00:00:00:01","layers":["Ethernet","IPv4","UDP"],"decode":"unsupported","labels":["MikroTik Discovery"],"identified":true,"experiment":false,"disposition":"known"})json"},
      {"UDP from 5353 to 5355: two records", overUDPv4(mac("01:00:5e:00:00:fb"), "224.0.0.251", 5353, 5355, filler(8)),
       0,
       R"json({"frame":34,"time":"2021-03-01T12:00:38Z","length":60,"src":"02:00:00:00:00:01","layers":["Ethernet","IPv4","UDP"],"decode":"unsupported","labels":["MDNS","LLMNR"],"identified":true,"experiment":false,"disposition":"known"})json"},
      {"SSDP", overUDPv4(mac("01:00:5e:7f:ff:fa"), "239.255.255.250", 50000, 1900, filler(8)), 0,
       R"json({"frame":35,"time":"2021-03-01T12:00:39Z","length":60,"src":"02:00:00:00:00:01","layers":["Ethernet","IPv4","UDP"],"decode":"unsupported","labels":["SSDP"],"identified":true,"experiment":false,"disposition":"known"})json"},
      {"DNS to the Ethernet broadcast address", overUDPv4(broadcast, "192.0.2.255", 50000, 53, filler(8)), 0,
       R"json({"frame":36,"time":"2021-03-01T12:00:40Z","length":60,"src":"02:00:00:00:00:01","layers":["Ethernet","IPv4","UDP"],"decode":"unsupported","labels":["DNS-Broadcast"],"identified":true,"experiment":false,"disposition":"known"})json"},
      {"IS-IS to the CDP address: two records",
       paddedToMinimum(llcFrame(mac("01:00:0c:cc:cc:cc"), T, paddedTo(hexBytes("fe fe 03 83"), 23))), 0,
       R"json({"frame":37,"time":"2021-03-01T12:00:41Z","length":60,"src":"02:00:00:00:00:02","layers":["Ethernet"],"decode":"unsupported","labels":["IS-IS","CDP"],"identified":true,"experiment":false,"disposition":"known"})json"},
      {"ICMP to the experiment host sent to the DEC MOP address: reported and sampled",
       overIPv4(mac("ab:00:00:02:00:00"), 1, "198.51.100.42", icmpEchoRequest()), 0, R"json({"frame":38,"time":"2021-03-01T12:00:42Z","length":60,"src":"02:00:00:00:00:01","layers":["Ethernet","IPv4"],"decode":"unsupported","labels":["DEC-MOP"],"identified":true,"experiment":true,"disposition":"experiment"})json"},
      {"UDP to an ordinary group", overUDPv4(multicast, "224.0.0.1", 40000, 9999, filler(8)), 0,
       R"json({"frame":39,"time":"2021-03-01T12:00:43Z","length":60,"src":"02:00:00:00:00:01","layers":["Ethernet","IPv4","UDP"],"decode":"unsupported","labels":[],"identified":false,"experiment":false,"disposition":"unknown"})json"},
      {"UDP without data: decodes completely", overUDPv4(multicast, "224.0.0.1", 40000, 9999, {}), 0,
       R"json({"frame":40,"time":"2021-03-01T12:00:44Z","length":60,"src":"02:00:00:00:00:01","layers":["Ethernet","IPv4","UDP"],"decode":"ok","labels":[],"identified":false,"experiment":false,"disposition":"unknown"})json"},
      {"802.1Q-tagged broadcast", vlanTaggedFrame(broadcast, S, 100, 0x0800, filler(42)), 0,
       R"json({"frame":41,"time":"2021-03-01T12:00:45Z","length":60,"src":"02:00:00:00:00:01","layers":["Ethernet"],"decode":"unsupported","labels":[],"identified":false,"experiment":false,"disposition":"unknown"})json"},
      {"a bare 14-byte Ethernet header", ethernetFrame(broadcast, S, 0x0800, {}), 0,
       R"json({"frame":42,"time":"2021-03-01T12:00:46Z","length":14,"src":"02:00:00:00:00:01","layers":["Ethernet"],"decode":"ok","labels":[],"identified":false,"experiment":false,"disposition":"unknown"})json"},
      {"13 bytes: shorter than an Ethernet header", filler(13, 0xff), 0,
       R"json({"frame":43,"time":"2021-03-01T12:00:47Z","length":13,"src":"","layers":[],"decode":"error","error":"Ethernet packet too small","labels":[],"identified":false,"experiment":false,"disposition":"skipped"})json"},
      {"a record without bytes", Bytes{}, 0,
       R"json({"frame":44,"time":"2021-03-01T12:00:48Z","length":0,"src":"","layers":[],"decode":"ok","error":"\u003cnil\u003e","labels":[],"identified":false,"experiment":false,"disposition":"skipped"})json"},
      {"IPv4 header length 3 to the DEC MOP address: skipped, not reported",
       withByte(overIPv4(mac("ab:00:00:02:00:00"), 17, "224.0.0.1", filler(12)), 14, 0x43), 0,
       R"json({"frame":45,"time":"2021-03-01T12:00:49Z","length":60,"src":"02:00:00:00:00:01","layers":["Ethernet"],"decode":"error","error":"Invalid (too small) IP header length (3 \u003c 5)","labels":[],"identified":false,"experiment":false,"disposition":"skipped"})json"},
      {"UDP length field 5", withByte(overUDPv4(multicast, "224.0.0.1", 40000, 9999, filler(8)), 39, 5), 0,
       R"json({"frame":46,"time":"2021-03-01T12:00:50Z","length":60,"src":"02:00:00:00:00:01","layers":["Ethernet","IPv4"],"decode":"error","error":"UDP packet too small: 5 bytes","labels":[],"identified":false,"experiment":false,"disposition":"skipped"})json"},
      {"IPv6 header cut to 30 bytes",
       ethernetFrame(mac("33:33:00:00:00:01"), S, 0x86dd,
                     firstBytes(ipv6Packet(17, ipv6("fe80::1"), ipv6("ff02::1"), filler(8)), 30)),
       0,
       R"json({"frame":47,"time":"2021-03-01T12:00:51Z","length":44,"src":"02:00:00:00:00:01","layers":["Ethernet"],"decode":"error","error":"panic: runtime error: slice bounds out of range [:40] with capacity 30","labels":[],"identified":false,"experiment":false,"disposition":"skipped"})json"},
  };
  // Callers share this one table for the whole run and get it read-only. The command line test
  // relies on its having 47 entries: it expects 46 complete frames once the last record is cut.
  return frames;
}

// The golden frames as a microsecond pcap stream in the chosen byte order.
inline Bytes goldenCapture(bool bigEndian = false, bool nanoseconds = false) {
  StreamBuilder stream;
  // Set before header(), because the header's fields are already written in this byte order and a
  // later change would leave a stream of mixed order.
  stream.bigEndian = bigEndian;
  // The magic number tells a reader whether the second timestamp field counts microseconds or
  // nanoseconds, so it has to agree with the factor used for the records below.
  stream.header(nanoseconds ? nanoMagic : microMagic);
  uint32_t second = goldenFirstSecond;
  for (const GoldenFrame& golden : goldenFrames()) {
    // second++ hands over the current value and then advances, so the first record gets
    // goldenFirstSecond itself. Entry 1 stores 120 in the microsecond form and 120000 in the
    // nanosecond form. Both mean the same instant, so one set of expected lines fits either. The
    // largest product, 999999 * 1000, still fits in 32 bits.
    stream.record(second++, nanoseconds ? golden.microseconds * 1000 : golden.microseconds, golden.frame);
  }
  return stream.bytes;
}

// The whole --jsonl output expected for goldenCapture().
inline std::string goldenJSONLines() {
  // The text does not depend on how the capture was stored: byte order, timestamp unit and
  // compression must leave the output unchanged, so the same string serves all of them.
  std::string lines;
  for (const GoldenFrame& golden : goldenFrames()) {
    lines += golden.jsonLine;
    // The last line ends in a newline too. Callers compare the whole output, so a lost final
    // newline would count as a difference.
    lines += '\n';
  }
  return lines;
}

}  // namespace ixsentry::testing
