// What a quarantine run is set up from: its command line, profiles, the
// member export, and the probe's frames and pace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarantine/probe_plan.h"
#include "quarantine/profile.h"
#include "quarantine/quarantine_options.h"
#include "rules/frame_inspector.h"

namespace ixsentry::quarantine {
namespace {

// Checks that text and fixed inputs become the right run settings, or the right error. Each test
// calls one parser or builder directly on values written in the test and reads the returned
// result, so the tests depend on no capture and no live interface. Options, profiles and the
// member export are tried with both good and bad input. The probe test goes further: it decodes a
// built frame again and then steps a schedule through made-up times.
CommandLine<QuarantineOptions> parse(std::vector<const char*> arguments) { return parseQuarantineOptions(arguments); }

// Some rows break two rules, and the one named here must be the one reported: --ixf without --asn
// also leaves the member without --mac, and --probe with --read also lacks --probe-source.
TEST(QuarantineOptions, UsageErrors) {
  const struct {
    std::vector<const char*> arguments;
    const char* error;
  } cases[] = {
      {{"--mac", "02:00:00:00:00:01"}, "give either --interface or --read"},
      {{"--read", "a", "--interface", "eth1", "--mac", "02:00:00:00:00:01"}, "give either --interface or --read"},
      {{"--read", "a"}, "name the member's MACs with --mac"},
      {{"--read", "a", "--ixf", "x.json"}, "--ixf and --asn go together"},
      {{"--read", "a", "--mac", "02:00:00:00:00"}, "--mac takes a MAC address"},
      {{"--read", "a", "--mac", "02:00:00:00:00:01", "--ipv4", "2001:db8::1"}, "--ipv4 takes an address"},
      {{"--read", "a", "--mac", "02:00:00:00:00:01", "--tagged", "4095"}, "--tagged takes a VLAN id"},
      {{"--read", "a", "--mac", "02:00:00:00:00:01", "--duration", "10s"}, "--duration is for --interface only"},
      {{"--interface", "e", "--mac", "02:00:00:00:00:01", "--duration", "10x"}, "--duration takes a time"},
      {{"--read", "a", "--mac", "02:00:00:00:00:01", "--probe"}, "--probe needs a live --interface"},
      {{"--interface", "e", "--mac", "02:00:00:00:00:01", "--probe"}, "--probe needs --probe-source"},
      {{"--read", "a", "--mac", "02:00:00:00:00:01", "--post", "ftp://x"}, "--post takes an http or https URL"},
      {{"--read", "a", "--mac", "02:00:00:00:00:01", "--bogus"}, "unknown option --bogus"},
      {{"--read"}, "--read needs a value"},
      {{"stray"}, "unexpected argument stray"},
  };
  for (const auto& c : cases) {
    const CommandLine<QuarantineOptions> parsed = parse(c.arguments);
    // The assertion leaves the test at the first row that parses, so error() is read only when
    // there is an error. The expected text is matched as a fragment, which lets a message say more
    // around it.
    ASSERT_FALSE(parsed) << c.error;
    EXPECT_NE(parsed.error().message.find(c.error), std::string::npos) << parsed.error().message;
  }
}

TEST(QuarantineOptions, ALiveRunWithTheProbe) {
  // Values are given both as a separate argument and after an equals sign. --ixf with --asn takes
  // the place of --mac, and the repeated --probe-source adds to a list instead of replacing the
  // first address.
  const CommandLine<QuarantineOptions> parsed =
      parse({"--interface", "eth9", "--duration=1h30m", "--ixf", "members.json", "--asn", "64500", "--tagged", "100",
             "--probe", "--probe-source", "192.0.2.1", "--probe-source=2001:db8::1", "--json", "-"});
  ASSERT_TRUE(parsed) << parsed.error().message;
  const QuarantineOptions& o = std::get<QuarantineOptions>(*parsed);
  EXPECT_EQ(o.interface, "eth9");
  // 1h30m is 3600 + 1800 = 5400 seconds.
  EXPECT_EQ(o.duration, std::chrono::seconds(5400));
  EXPECT_EQ(o.asn, 64500);
  EXPECT_EQ(o.taggedVLAN, 100);
  EXPECT_TRUE(o.probe);
  EXPECT_EQ(o.probeSources.size(), 2u);
  EXPECT_EQ(o.jsonFile, "-");
  EXPECT_EQ(std::get<QuarantineOptions>(*parse({"--interface", "e", "--mac", "02:00:00:00:00:01"})).duration,
            defaultDuration);
  // --help is accepted alone, although a run without a source or a MAC is otherwise an error, and
  // it yields the variant's other alternative.
  EXPECT_TRUE(std::holds_alternative<HelpRequested>(*parse({"--help"})));
}

TEST(Profiles, BuiltInOnesDifferOnlyInMLD) {
  Result<Profile> strict = loadProfile("strict");
  Result<Profile> mld = loadProfile("strict-mld");
  ASSERT_TRUE(strict) << strict.error().message;
  ASSERT_TRUE(mld) << mld.error().message;
  EXPECT_EQ(strict->etherTypes, (std::vector<uint16_t>{0x0800, 0x0806, 0x86dd}));
  EXPECT_TRUE(strict->broadcastARP && strict->multicastNeighbourDiscovery);
  EXPECT_FALSE(strict->multicastListenerDiscovery);
  EXPECT_TRUE(mld->multicastListenerDiscovery);
  // Equal severities show that allowing MLD does not also loosen how a check is judged.
  EXPECT_EQ(strict->severities, mld->severities);
  EXPECT_EQ(strict->severity(Check::GratuitousARP), Severity::Warn);
  EXPECT_EQ(strict->severity(Check::IPv6Source), Severity::Warn);
  EXPECT_EQ(strict->severity(Check::DenyList), Severity::Fail);
}

// Lines count from 1. The profile without ethertypes is reported without a line, since no single
// line is at fault. 0x05dc is 1500, which Ethernet reads as a frame length; ethertypes start at
// 0x0600.
TEST(Profiles, MistakesNameTheirLine) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"ethertypes 0x0800\ncheck vlan-tags fail\n", "profile p line 2: no check named vlan-tags"},
      {"ethertypes 0x0800\ncheck vlan-tag maybe\n", "line 2: a check is fail, warn or off, not maybe"},
      {"ethertypes 0x0800 0x05dc\n", "line 1: not an ethertype: 0x05dc"},
      {"ethertypes 0x0800\nbroadcast dhcp\n", "line 2: broadcast allows only arp"},
      {"ethertypes 0x0800\nmulticast all\n", "line 2: multicast allows neighbour-discovery and mld"},
      {"# none\n\nbroadcast arp\n", "profile p lists no ethertypes"},
      {"ethertypes 0x0800\ncolour blue\n", "line 2: unknown setting colour"},
  };
  for (const auto& c : cases) {
    Result<Profile> profile = parseProfile("p", c.text);
    ASSERT_FALSE(profile) << c.text;
    EXPECT_NE(profile.error().message.find(c.error), std::string::npos) << profile.error().message;
  }
  // One text covers the lenient spellings: hex without 0x and in capitals, a trailing comment, and
  // a CRLF line end.
  Result<Profile> ok = parseProfile("p", "ethertypes 0x0800 86DD # comment\r\ncheck ethertype off\n");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->etherTypes, (std::vector<uint16_t>{0x0800, 0x86dd}));
  EXPECT_EQ(ok->severity(Check::EtherType), Severity::Off);
}

TEST(MemberExport, TakesEveryMACAndAddressOfTheASN) {
  const char* exportText = R"({"version":"1.0","member_list":[
    {"asnum":64500,"name":"Example","connection_list":[{"vlan_list":[
      {"vlan_id":1,"ipv4":{"address":"206.223.115.78","mac_addresses":["02:00:5E:10:00:01"]},
                   "ipv6":{"address":"2001:504:0:b::78","mac_addresses":["02:00:5e:10:00:01","02:00:5e:10:00:03"]}},
      {"vlan_id":2,"ipv4":{"address":"2001:504:0:b::79"},"ipv6":{"address":"206.223.115.79"}}]}]},
    {"asnum":64501,"connection_list":[{"vlan_list":[{"ipv4":{"address":"206.223.115.99","mac_addresses":["02:00:5e:10:00:99"]}}]}]}]})";
  Member member;
  ASSERT_TRUE(addFromMemberExport(exportText, 64500, member));
  EXPECT_EQ(member.name, "Example");
  // The export lists three MACs for this ASN, but 02:00:5E:10:00:01 and 02:00:5e:10:00:01 are the
  // same address in different case, so two remain, in order of first appearance. The MAC of ASN
  // 64501 must not appear.
  ASSERT_EQ(member.macs.size(), 2u);
  EXPECT_EQ(macText(member.macs[0]), "02:00:5e:10:00:01");
  EXPECT_EQ(macText(member.macs[1]), "02:00:5e:10:00:03");
  EXPECT_EQ(member.ipv4.size(), 1u);
  EXPECT_EQ(member.ipv6.size(), 1u) << "an address filed under the other family is not taken";
  Member nobody;
  EXPECT_EQ(addFromMemberExport(exportText, 64999, nobody).error().message,
            "the member export lists no member with ASN 64999");
  EXPECT_EQ(addFromMemberExport("{", 64500, nobody).error().message, "the member export is not JSON");
  // An empty array is valid JSON, so it gets past the syntax error above and fails on the absent
  // list instead.
  EXPECT_EQ(addFromMemberExport("[]", 64500, nobody).error().message, "the member export has no member_list");
}

// The probe frames are what a router's ARP and ND must answer: the shared
// decoder reads the solicitation with its target, and the schedule keeps to
// one frame per spacing and one round per interval.
TEST(Probe, FramesAndPace) {
  const MACAddress source = {0x02, 0, 0, 0, 0, 0x42};
  const IPv6Address from = *IPAddress::parse("2001:db8::1").transform([](IPAddress a) { return a.bytes; });
  const IPv6Address target = *IPAddress::parse("2001:db8::abcd").transform([](IPAddress a) { return a.bytes; });
  const std::vector<uint8_t> ns = neighbourSolicitationFrame(source, from, target);
  FrameDecoder decoder;
  ASSERT_NE(decoder.decode(ns), DecodeOutcome::Error);
  ASSERT_EQ(decoder.decodedLayers().back(), LayerKind::ICMPv6);
  // The type is in the high byte and the code in the low one: 135, neighbour solicitation, with
  // code 0.
  EXPECT_EQ(decoder.icmpv6().TypeCode, 135 << 8);
  // The solicited-node group is ff02::1:ff00:0 with the target's last three bytes put in: 00, ab,
  // cd from 2001:db8::abcd.
  EXPECT_EQ(decoder.ipv6().DstIP, (IPv6Address{0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0, 0xab, 0xcd}));
  EXPECT_TRUE(std::equal(target.begin(), target.end(), decoder.icmpv6().Payload.begin()));
  // The ICMPv6 checksum over the pseudo header sums to all ones.
  uint32_t sum = 58 + static_cast<uint32_t>(ns.size() - 54);
  // The IPv6 header follows 14 Ethernet bytes, and its two addresses fill bytes 22 to 53. With the
  // length and next header 58 already in sum, they complete the pseudo header.
  for (size_t i = 22; i < 54; i += 2) sum += static_cast<uint32_t>(ns[i] << 8 | ns[i + 1]);
  // The message is summed with its checksum field in place. Reading pairs needs an even length.
  for (size_t i = 54; i < ns.size(); i += 2) sum += static_cast<uint32_t>(ns[i] << 8 | ns[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  EXPECT_EQ(sum, 0xffffu);

  const std::vector<uint8_t> arp = arpRequestFrame(source, {192, 0, 2, 1}, {192, 0, 2, 254});
  // Ethernet's minimum without the frame check sequence; the headers and ARP body take only 14 +
  // 28 = 42 bytes.
  EXPECT_EQ(arp.size(), 60u);
  // The target address is at offset 24 of the ARP body, so at 14 + 24 = 38 in the frame.
  EXPECT_EQ(std::vector<uint8_t>(arp.begin() + 38, arp.begin() + 42), (std::vector<uint8_t>{192, 0, 2, 254}));

  using namespace std::chrono_literals;
  ProbeSchedule schedule({arp, ns}, 100ms, 10s);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  // A null pointer from due() becomes an empty vector, so both outcomes compare the same way. Each
  // frame handed out moves the schedule on, so the calls below depend on their order.
  const auto sends = [&](std::chrono::milliseconds at) -> std::vector<uint8_t> {
    const std::vector<uint8_t>* frame = schedule.due(t0 + at);
    return frame != nullptr ? *frame : std::vector<uint8_t>{};
  };
  EXPECT_EQ(sends(0ms), arp);
  EXPECT_EQ(sends(50ms), std::vector<uint8_t>{});  // not yet: one per 100 ms
  EXPECT_EQ(sends(100ms), ns);
  EXPECT_EQ(sends(5000ms), std::vector<uint8_t>{});  // the round is done
  EXPECT_EQ(sends(10000ms), arp);
  // After a long stall the rest goes out one per call, then a new round
  // starts from now instead of bursting to catch up.
  EXPECT_EQ(sends(60000ms), ns);
  // Asked again at the same moment: ns closed the round begun at 10 s, arp opens the next, and
  // that round's ns must wait its 100 ms.
  EXPECT_EQ(sends(60000ms), arp);
  EXPECT_EQ(sends(60000ms), std::vector<uint8_t>{});
  // Only frames handed out count: at 0, 100 and 10000 ms, and two at 60000 ms.
  EXPECT_EQ(schedule.sent(), 5u);
}

}  // namespace
}  // namespace ixsentry::quarantine
