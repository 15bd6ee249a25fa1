// Member attribution from an IX-F member export, and its reload.
#include "receiver/members/member_directory.h"

#include <gtest/gtest.h>

#include <fstream>

#include "exchanges/exchange_table.h"
#include "receiver/members/json_value.h"
#include "receiver/receiver_test_support.h"

namespace ixsentry::receiver {
namespace {

int64_t exchangeOf(const char* address) { return isIXPRange(*IPAddress::parse(address)); }

// Two members on the LAN of 206.223.115.0/24, one listed with a MAC only on
// an address outside every exchange LAN, and entries a real export may hold
// that carry nothing usable.
constexpr const char* exportText = R"({
  "version": "1.0", "timestamp": "2026-01-01T00:00:00Z",
  "ixp_list": [{"ixf_id": 1, "ixp_id": 1, "shortname": "X"}],
  "member_list": [
    {"asnum": 64500, "name": "Alpha Net", "connection_list": [{"ixp_id": 1, "vlan_list": [
      {"vlan_id": 10,
       "ipv4": {"address": "206.223.115.20", "mac_addresses": ["00:11:22:33:44:55"]},
       "ipv6": {"address": "2001:504:0:4::20", "mac_addresses": ["00:11:22:33:44:56"]}}]}]},
    {"asnum": 64501, "name": "Beta \u00e9", "connection_list": [{"ixp_id": 1, "vlan_list": [
      {"ipv4": {"address": "206.223.115.21", "mac_addresses": ["AA-BB-CC-DD-EE-FF", "not a mac"]}}]}]},
    {"asnum": 64502, "connection_list": [{"ixp_id": 1, "vlan_list": [
      {"ipv4": {"address": "192.0.2.1", "mac_addresses": ["02:00:00:00:00:02"]}}]}]},
    {"name": "no ASN", "connection_list": []},
    {"asnum": 64503, "connection_list": [{"ixp_id": 1}]}
  ]})";

TEST(MemberDirectory, MapsMACsPerExchangeLANAndAddresses) {
  std::string error;
  std::optional<MemberDirectory> directory = MemberDirectory::parse(exportText, error);
  ASSERT_TRUE(directory) << error;
  const int64_t lan4 = exchangeOf("206.223.115.20");
  const int64_t lan6 = exchangeOf("2001:504:0:4::20");
  EXPECT_EQ(directory->memberCount(), 4u);
  EXPECT_EQ(directory->byMAC(lan4, "00:11:22:33:44:55"), (MemberInfo{64500, "Alpha Net"}));
  EXPECT_EQ(directory->byMAC(lan6, "00:11:22:33:44:56"), (MemberInfo{64500, "Alpha Net"}));
  EXPECT_EQ(directory->byMAC(lan4, "aa:bb:cc:dd:ee:ff"), (MemberInfo{64501, "Beta \xc3\xa9"}))
      << "upper-case, dash-separated MACs are the same address";
  EXPECT_EQ(directory->byMAC(lan4, "02:00:00:00:00:02"), (MemberInfo{64502, ""}))
      << "a MAC the export places on no known LAN still names its member";
  EXPECT_EQ(directory->byMAC(999999, "00:11:22:33:44:55"), (MemberInfo{64500, "Alpha Net"}))
      << "a router keeps its MAC on other exchanges";
  EXPECT_FALSE(directory->byMAC(lan4, "00:00:00:00:00:01"));
  EXPECT_EQ(directory->byAddress(*IPAddress::parse("2001:504:0:4:0::20")), (MemberInfo{64500, "Alpha Net"}));
  EXPECT_FALSE(directory->byAddress(*IPAddress::parse("206.223.115.99")));
}

TEST(MemberDirectory, RefusesWhatIsNoExport) {
  for (const char* bad : {"", "[]", "{\"member_list\": {}}", "{\"member_list\": [}", "{\"member_list\": []} x"}) {
    std::string error;
    EXPECT_FALSE(MemberDirectory::parse(bad, error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

TEST(MemberDirectory, ReloadReplacesTheDirectoryAndAFailedOneKeepsTheOld) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/members.json";
  std::ofstream(path) << exportText;
  MemberDirectoryHolder holder(path);
  std::string error;
  ASSERT_TRUE(holder.load(error)) << error;
  std::shared_ptr<const MemberDirectory> first = holder.current();
  EXPECT_EQ(first->memberCount(), 4u);

  std::ofstream(path) << R"({"member_list": [{"asnum": 1, "connection_list": []}]})";
  ASSERT_TRUE(holder.load(error)) << error;
  EXPECT_EQ(holder.current()->memberCount(), 1u);
  EXPECT_EQ(first->memberCount(), 4u) << "a reader holding the old directory keeps it whole";

  std::ofstream(path) << "{ broken";
  EXPECT_FALSE(holder.load(error));
  EXPECT_EQ(holder.current()->memberCount(), 1u);
}

TEST(JSONValue, DeepNestingIsRefusedInsteadOfFollowed) {
  std::string error;
  EXPECT_FALSE(JSONValue::parse(std::string(100000, '[') + std::string(100000, ']'), error));
  EXPECT_TRUE(JSONValue::parse("[[[[1]]]]", error));
  std::optional<JSONValue> value = JSONValue::parse(R"({"a": -12, "b": 1.5, "c": "\ud83d\ude00"})", error);
  ASSERT_TRUE(value) << error;
  EXPECT_EQ(value->get("a")->integer(), -12);
  EXPECT_FALSE(value->get("b")->integer());
  EXPECT_EQ(value->get("c")->string(), "\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace ixsentry::receiver
