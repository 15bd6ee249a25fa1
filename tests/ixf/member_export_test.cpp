// The member export read into plain values: what each reader of it may rely
// on when an export carries parts that cannot be used.
#include "ixf/member_export.h"

#include <gtest/gtest.h>

namespace ixsentry::ixf {
namespace {

MACAddress mac(uint8_t last) { return MACAddress{0x02, 0, 0, 0, 0, last}; }

TEST(MemberExport, KeepsWhatCanBeUsedAndLeavesOutTheRest) {
  CodedResult<MemberExport, MemberExportFault> read = readMemberExport(R"({
    "member_list": [
      "not an object",
      {"asnum": 64500, "name": "Alpha", "member_type": "ixp", "contact_email": ["noc@alpha.example", 7],
       "connection_list": [
         {"vlan_list": [
           {"ipv4": {"address": "2001:db8::1", "mac_addresses": ["02:00:00:00:00:01", "bad", 3,
                                                                 "02-00-00-00-00-01"]},
            "ipv6": "not an object"},
           "not an object",
           {"ipv6": {"address": "not an address", "mac_addresses": "not a list"}}]},
         {"vlan_list": "not a list"}]},
      {"asnum": 18446744073709551615, "name": 5, "member_type": 2},
      {"asnum": "64501"},
      {"asnum": -3, "connection_list": {}}
    ],
    "ixp_list": [{"shortname": "X", "vlan": [{"ipv4": {"prefix": "206.223.115.0", "mask_length": 24}, "ipv6": {"prefix": 1}}]},
                 {"vlan": [{"ipv6": {"prefix": "2001:504:0:4::", "mask_length": 64}}]}]
  })");
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->members.size(), 4u);

  const ExportMember& alpha = read->members[0];
  EXPECT_EQ(alpha.asn, 64500);
  EXPECT_EQ(alpha.name, "Alpha");
  EXPECT_EQ(alpha.memberType, "ixp");
  EXPECT_EQ(alpha.contactEmails, std::vector<std::string>{"noc@alpha.example"});
  ASSERT_EQ(alpha.connections.size(), 1u) << "a connection without a vlan_list carries nothing";
  ASSERT_EQ(alpha.connections[0].size(), 2u);
  const MemberVlan& first = alpha.connections[0][0];
  ASSERT_TRUE(first.ipv4);
  EXPECT_EQ(first.ipv4->address, IPAddress::parse("2001:db8::1")) << "the family is the caller's to hold it to";
  EXPECT_EQ(first.ipv4->macs, (std::vector<MACAddress>{mac(1), mac(1)}));
  EXPECT_FALSE(first.ipv6);
  const MemberVlan& second = alpha.connections[0][1];
  EXPECT_FALSE(second.ipv4);
  ASSERT_TRUE(second.ipv6);
  EXPECT_FALSE(second.ipv6->address);
  EXPECT_TRUE(second.ipv6->macs.empty());

  EXPECT_FALSE(read->members[1].asn) << "beyond 64 signed bits";
  EXPECT_FALSE(read->members[1].name);
  EXPECT_FALSE(read->members[1].memberType);
  EXPECT_FALSE(read->members[2].asn) << "a string is no ASN";
  EXPECT_EQ(read->members[3].asn, -3) << "which ASNs make members is the caller's choice";
  EXPECT_TRUE(read->members[3].connections.empty());

  ASSERT_EQ(read->exchanges.size(), 2u);
  EXPECT_EQ(read->exchanges[0].shortName, "X");
  EXPECT_EQ(read->exchanges[0].vlanPrefixes, std::vector<IPAddress>{*IPAddress::parse("206.223.115.0")});
  EXPECT_EQ(read->exchanges[1].shortName, "");
  EXPECT_EQ(read->exchanges[1].vlanPrefixes.size(), 1u);
}

TEST(MemberExport, RefusesOnlyWhatIsNoExport) {
  const std::string deep = "{\"member_list\": [], \"x\": " + std::string(65, '[') + std::string(65, ']') + "}";
  const struct {
    std::string text;
    std::optional<MemberExportFault> fault;
  } cases[] = {
      {"", MemberExportFault::NotJSON},
      {"{\"member_list\": [}", MemberExportFault::NotJSON},
      {deep, MemberExportFault::NotJSON},
      {"[]", MemberExportFault::NoMemberList},
      {"{\"member_list\": {}}", MemberExportFault::NoMemberList},
      {"{\"member_list\": [{\"asnum\": 1, \"name\": \"A\xff\"}]}", std::nullopt},
  };
  for (const auto& c : cases) {
    CodedResult<MemberExport, MemberExportFault> read = readMemberExport(c.text);
    if (!c.fault) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().message;
      EXPECT_EQ(read->members.at(0).name, "A\xef\xbf\xbd") << "a stray byte reads as U+FFFD";
      continue;
    }
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().code, *c.fault) << c.text;
    EXPECT_FALSE(read.error().message.empty()) << c.text;
  }
}

}  // namespace
}  // namespace ixsentry::ixf
