#include "neighbours/judgement.h"
#include "neighbours/own_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoder/mac_text.h"

namespace ixsentry::neighbours {
namespace {

// The LAN: 192.0.2.0/24 and 2001:db8:1::/64. Alpha lists its MAC, Beta
// lists none, Gamma lists its MAC for IPv4 only; the exchange's route
// server is an "ixp" entry.
constexpr const char* exportText = R"({"member_list": [
  {"asnum": 64500, "name": "Alpha", "member_type": "peering", "connection_list": [{"vlan_list": [
    {"ipv4": {"address": "192.0.2.1", "mac_addresses": ["02:00:00:00:00:a1"]},
     "ipv6": {"address": "2001:db8:1::1", "mac_addresses": ["02:00:00:00:00:a1"]}}]}]},
  {"asnum": 64501, "name": "Beta", "connection_list": [{"vlan_list": [
    {"ipv4": {"address": "192.0.2.2"}, "ipv6": {"address": "2001:db8:1::2"}}]}]},
  {"asnum": 64502, "name": "Gamma", "connection_list": [{"vlan_list": [
    {"ipv4": {"address": "192.0.2.3", "mac_addresses": ["02:00:00:00:00:c1"]}},
    {"ipv4": {"address": "198.18.0.3", "mac_addresses": ["02:00:00:00:00:c1"]}}]}]},
  {"asnum": 64499, "name": "Route servers", "member_type": "ixp", "connection_list": [{"vlan_list": [
    {"ipv4": {"address": "192.0.2.254", "mac_addresses": ["02:00:00:00:00:fe"]}}]}]}
]})";

const MACAddress alpha{0x02, 0, 0, 0, 0, 0xa1};
const MACAddress gamma{0x02, 0, 0, 0, 0, 0xc1};
const MACAddress routeServer{0x02, 0, 0, 0, 0, 0xfe};
const MACAddress stranger{0x02, 0, 0, 0, 0, 0x01};  // listed nowhere
const MACAddress other{0x02, 0, 0, 0, 0, 0x02};     // listed nowhere
const MACAddress sponge{0x02, 0, 0, 0, 0, 0xfd};    // the settings' own MAC
const MACAddress sensor{0x02, 0, 0, 0, 0, 0xfc};    // the documents' own MAC

constexpr int64_t hourStart = 1'800'000'000 - 1'800'000'000 % 3600;

AddressPlan plan() {
  const std::vector<IPPrefix> prefixes{*IPPrefix::parse("192.0.2.0/24"), *IPPrefix::parse("2001:db8:1::/64")};
  return buildAddressPlan(*ixf::readMemberExport(exportText), prefixes);
}

IPAddress ip(const char* text) { return *IPAddress::parse(text); }

NeighbourClaim claim(const char* address, MACAddress mac, ClaimKind kind, uint64_t count = 1) {
  NeighbourClaim made;
  made.address = ip(address);
  made.mac = mac;
  made.kind = kind;
  made.count = count;
  return made;
}

NeighbourQuery query(const char* target, MACAddress querier, uint64_t count) {
  NeighbourQuery made;
  made.target = ip(target);
  made.querier = querier;
  made.count = count;
  return made;
}

NeighbourProbe probe(const char* address, std::vector<MACAddress> answeredBy) {
  NeighbourProbe made;
  made.address = ip(address);
  made.answeredBy = std::move(answeredBy);
  return made;
}

NeighbourFrameCounts frames(MACAddress mac, uint64_t arp, uint64_t nd) {
  NeighbourFrameCounts made;
  made.mac = mac;
  made.arp = arp;
  made.nd = nd;
  return made;
}

// A minute of the LAN, `offset` seconds into the hour.
NeighbourDocument minute(int64_t offset, std::vector<NeighbourClaim> claims, std::vector<NeighbourQuery> queries = {},
                         std::vector<NeighbourFrameCounts> frameCounts = {}, std::vector<NeighbourProbe> probes = {}) {
  NeighbourDocument document;
  document.exchange = 1;
  document.minute = hourStart + offset;
  document.ownMAC = sensor;
  document.ownAddresses = {ip("192.0.2.252"), ip("2001:db8:1::fc")};
  document.claims = std::move(claims);
  document.queries = std::move(queries);
  document.frames = std::move(frameCounts);
  document.probes = std::move(probes);
  return document;
}

// "label mac address AS count [+other ...]", the address left out of storms.
std::string described(const Finding& finding) {
  std::string text = std::string(findingLabelText(finding.label)) + " " + macText(finding.mac);
  if (finding.label != FindingLabel::ARPStorm && finding.label != FindingLabel::NDStorm) {
    text += " " + finding.address.text();
  }
  text += finding.memberAsn ? " AS" + std::to_string(*finding.memberAsn) : " -";
  text += " " + std::to_string(finding.count);
  for (const MACAddress& mac : finding.otherMACs) text += " +" + macText(mac);
  return text;
}

struct Case {
  const char* name;
  std::vector<NeighbourDocument> minutes;
  std::vector<std::string> expected;
};

using ARP = ClaimKind;

TEST(Judgement, JudgesEachCaseAsTheRulesSay) {
  const std::vector<Case> cases = {
      {"members claiming their own addresses",
       {minute(0,
               {claim("192.0.2.1", alpha, ARP::ArpReply, 5), claim("192.0.2.2", stranger, ARP::ArpRequestSender),
                claim("2001:db8:1::1", alpha, ARP::NeighbourAdvertisement),
                claim("2001:db8:1::2", stranger, ARP::NeighbourSolicitationSource),
                claim("192.0.2.3", gamma, ARP::GratuitousArp)},
               {query("192.0.2.2", alpha, 500)}, {frames(alpha, 4000, 4000)},
               {probe("192.0.2.1", {alpha}), probe("192.0.2.2", {})})},
       {}},
      {"a MAC the export does not list for the address",
       {minute(0, {claim("192.0.2.1", stranger, ARP::GratuitousArp, 2)})},
       {"Foreign ARP address 02:00:00:00:00:01 192.0.2.1 - 2"}},
      {"another member's MAC on an address listed without MACs",
       {minute(0, {claim("192.0.2.2", gamma, ARP::ArpRequestSender, 3)})},
       {"Foreign ARP address 02:00:00:00:00:c1 192.0.2.2 AS64502 3"}},
      {"an unassigned address inside the LAN claimed",
       {minute(0, {claim("192.0.2.77", stranger, ARP::ArpRequestSender)})},
       {"Foreign ARP address 02:00:00:00:00:01 192.0.2.77 - 1"}},
      {"an IPv6 answer for one other member's address is foreign, not proxying",
       {minute(0, {claim("2001:db8:1::1", stranger, ARP::NeighbourAdvertisement, 4),
                   claim("2001:db8:1::99", gamma, ARP::NeighbourSolicitationSource)})},
       {"Foreign ND address 02:00:00:00:00:01 2001:db8:1::1 - 4",
        "Foreign ND address 02:00:00:00:00:c1 2001:db8:1::99 AS64502 1"}},
      {"answers for unassigned and outside addresses are proxying only",
       {minute(0, {claim("192.0.2.77", stranger, ARP::ArpReply, 3), claim("10.0.0.1", gamma, ARP::ArpReply),
                   claim("2001:db8:1::77", stranger, ARP::NeighbourAdvertisement)})},
       {"Proxy ARP 02:00:00:00:00:c1 10.0.0.1 AS64502 1", "Proxy ARP 02:00:00:00:00:01 192.0.2.77 - 3",
        "Proxy ND 02:00:00:00:00:01 2001:db8:1::77 - 1"}},
      {"answering the sensor's probes for unassigned and outside targets",
       {minute(0, {}, {}, {},
               {probe("192.0.2.78", {stranger}), probe("2001:db8:9::1", {other}), probe("192.0.2.1", {alpha})})},
       {"Proxy ARP 02:00:00:00:00:01 192.0.2.78 - 1", "Proxy ND 02:00:00:00:00:02 2001:db8:9::1 - 1"}},
      {"answering for more than one member's addresses",
       {minute(0, {claim("192.0.2.1", alpha, ARP::ArpReply), claim("192.0.2.3", alpha, ARP::ArpReply, 2),
                   claim("2001:db8:1::1", stranger, ARP::NeighbourAdvertisement),
                   claim("2001:db8:1::2", stranger, ARP::NeighbourAdvertisement)})},
       {"Proxy ARP 02:00:00:00:00:a1 192.0.2.3 AS64500 2", "Proxy ND 02:00:00:00:00:01 2001:db8:1::1 - 1",
        "Proxy ND 02:00:00:00:00:01 2001:db8:1::2 - 1"}},
      {"two MACs on an address listed without MACs within the hour",
       {minute(0, {claim("192.0.2.2", other, ARP::ArpReply, 2)}),
        minute(3540, {claim("192.0.2.2", stranger, ARP::GratuitousArp)})},
       {"Duplicate address 02:00:00:00:00:01 192.0.2.2 AS64501 3 +02:00:00:00:00:02"}},
      {"two MACs on one address in different hours",
       {minute(0, {claim("192.0.2.2", other, ARP::ArpReply)}),
        minute(3600, {claim("192.0.2.2", stranger, ARP::ArpReply)})},
       {}},
      {"a second MAC on an address listed with its MAC is foreign, no duplicate",
       {minute(0, {claim("192.0.2.1", alpha, ARP::ArpReply), claim("192.0.2.1", stranger, ARP::ArpReply)})},
       {"Foreign ARP address 02:00:00:00:00:01 192.0.2.1 - 1"}},
      {"storms above the thresholds, documents of one minute together",
       {minute(0, {}, {}, {frames(alpha, 4001, 0), frames(stranger, 2000, 4000)}),
        minute(0, {}, {}, {frames(stranger, 2001, 1)}), minute(60, {}, {}, {frames(alpha, 5000, 0)})},
       {"ARP storm 02:00:00:00:00:01 - 4001", "ARP storm 02:00:00:00:00:a1 AS64500 5000",
        "ND storm 02:00:00:00:00:01 - 4001"}},
      {"queries of an address nobody holds, per asking member and hour",
       {minute(0, {}, {query("192.0.2.99", alpha, 30), query("192.0.2.98", stranger, 60)}),
        minute(60, {}, {query("192.0.2.99", alpha, 31), query("192.0.2.2", gamma, 1000)}),
        minute(3600, {}, {query("192.0.2.97", gamma, 40), query("10.0.0.1", gamma, 1000)}),
        minute(7200, {}, {query("192.0.2.97", gamma, 40)})},
       {"Dead address queries 02:00:00:00:00:a1 192.0.2.99 AS64500 61"}},
      {"the exchange's own addresses and MACs",
       {minute(0,
               {claim("192.0.2.77", sensor, ARP::ArpReply), claim("10.0.0.1", sponge, ARP::ArpReply),
                claim("192.0.2.253", stranger, ARP::GratuitousArp), claim("192.0.2.252", gamma, ARP::ArpReply),
                claim("192.0.2.50", routeServer, ARP::ArpReply), claim("192.0.2.254", stranger, ARP::ArpReply),
                claim("2001:db8:1::fc", stranger, ARP::NeighbourAdvertisement)},
               {query("192.0.2.253", alpha, 500), query("192.0.2.99", sponge, 500)},
               {frames(sponge, 9000, 9000), frames(routeServer, 9000, 0)}, {probe("192.0.2.60", {sponge})})},
       {}},
      {"link-local and unspecified addresses",
       {minute(
           0,
           {claim("fe80::1", stranger, ARP::NeighbourAdvertisement), claim("0.0.0.0", stranger, ARP::ArpRequestSender)},
           {query("fe80::2", alpha, 500)})},
       {}},
  };
  JudgementSettings settings;
  settings.ownAddresses = {ip("192.0.2.253")};
  settings.ownMACs = {sponge};
  const AddressPlan lan = plan();
  for (const Case& row : cases) {
    std::vector<std::string> found;
    for (const Finding& finding : judgeNeighbours(lan, row.minutes, settings)) found.push_back(described(finding));
    EXPECT_EQ(found, row.expected) << row.name;
  }
}

TEST(Judgement, ThresholdsComeFromTheSettings) {
  JudgementSettings settings;
  settings.arpStormPerMinute = 10;
  settings.ndStormPerMinute = 20;
  settings.deadQueriesPerHour = 5;
  const std::vector<NeighbourDocument> minutes{minute(0, {}, {query("192.0.2.99", alpha, 6)}, {frames(alpha, 11, 20)})};
  std::vector<std::string> found;
  for (const Finding& finding : judgeNeighbours(plan(), minutes, settings)) found.push_back(described(finding));
  EXPECT_EQ(found, (std::vector<std::string>{"ARP storm 02:00:00:00:00:a1 AS64500 11",
                                             "Dead address queries 02:00:00:00:00:a1 192.0.2.99 AS64500 6"}));
}

TEST(AddressPlan, TakesTheLANsAddressesWithTheirMembers) {
  const AddressPlan lan = plan();
  std::vector<std::string> entries;
  for (const AddressAssignment& entry : lan.assignments) {
    entries.push_back(entry.address.text() + " " + entry.memberName + " " + std::to_string(entry.member) +
                      (entry.exchangeOwn ? " own" : "") + " " + std::to_string(entry.macs.size()));
  }
  EXPECT_EQ(entries, (std::vector<std::string>{"192.0.2.1 Alpha 0 1", "2001:db8:1::1 Alpha 0 1", "192.0.2.2 Beta 1 0",
                                               "2001:db8:1::2 Beta 1 0", "192.0.2.3 Gamma 2 1",
                                               "192.0.2.254 Route servers 3 own 1"}))
      << "198.18.0.3 lies on another LAN";
  EXPECT_EQ(memberAsnOfMAC(lan, gamma), 64502);
  EXPECT_EQ(memberAsnOfMAC(lan, routeServer), std::nullopt) << "the exchange's own entries are no member";
  EXPECT_EQ(memberAsnOfMAC(lan, stranger), std::nullopt);
}

TEST(OwnList, ReadsAddressesAndMACsAndNamesTheLineThatIsNeither) {
  JudgementSettings settings;
  ASSERT_TRUE(readOwnList("# the sponge\n192.0.2.253\n\n  2001:db8:1::fd \r\n02-00-00-00-00-FD\n", settings));
  EXPECT_EQ(settings.ownAddresses, (std::vector<IPAddress>{ip("192.0.2.253"), ip("2001:db8:1::fd")}));
  EXPECT_EQ(settings.ownMACs, std::vector<MACAddress>{sponge});
  Result<void> refused = readOwnList("192.0.2.1\n192.0.2.0/24\n", settings);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "line 2: 192.0.2.0/24 is no address or MAC");
}

}  // namespace
}  // namespace ixsentry::neighbours
