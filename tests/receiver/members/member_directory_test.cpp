// Member attribution from an IX-F member export, and its reload.
#include "receiver/members/member_directory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "exchanges/exchange_table.h"
#include "receiver/members/export_refresher.h"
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
  Result<MemberDirectory> directory = MemberDirectory::parse(exportText);
  ASSERT_TRUE(directory) << directory.error().message;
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
  const std::string deep = "{\"member_list\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  for (const std::string& bad :
       {std::string(""), std::string("[]"), std::string("{\"member_list\": {}}"), std::string("{\"member_list\": [}"),
        std::string("{\"member_list\": []} x"), std::string("{\"member_list\": [\"\\ud800\"]}"), deep,
        std::string("{\"member_list\": [], \"x\": 1e400}")}) {
    Result<MemberDirectory> directory = MemberDirectory::parse(bad);
    ASSERT_FALSE(directory) << bad.substr(0, 40);
    EXPECT_FALSE(directory.error().message.empty()) << bad.substr(0, 40);
  }
  // Nesting as deep as exports go, and somewhat more, is read.
  EXPECT_TRUE(
      MemberDirectory::parse("{\"member_list\": [], \"x\": " + std::string(30, '[') + std::string(30, ']') + "}"));
}

TEST(MemberDirectory, OnlyPositiveIntegerASNsMakeMembers) {
  struct Case {
    const char* asn;
    std::optional<int64_t> member;
  };
  for (const Case& c : std::vector<Case>{{"64500", 64500},
                                         {"9223372036854775807", INT64_MAX},
                                         {"9223372036854775808", std::nullopt},
                                         {"0", std::nullopt},
                                         {"-12", std::nullopt},
                                         {"1.5", std::nullopt},
                                         {"64500.0", std::nullopt},
                                         {"1e3", std::nullopt},
                                         {"\"64500\"", std::nullopt},
                                         {"null", std::nullopt}}) {
    const std::string text = std::string(R"({"member_list": [{"asnum": )") + c.asn +
                             R"(, "connection_list": [{"vlan_list": [{"ipv4": {"address": "206.223.115.20"}}]}]}]})";
    Result<MemberDirectory> directory = MemberDirectory::parse(text);
    ASSERT_TRUE(directory) << c.asn << ": " << directory.error().message;
    EXPECT_EQ(directory->memberCount(), c.member ? 1u : 0u) << c.asn;
    std::optional<MemberInfo> found = directory->byAddress(*IPAddress::parse("206.223.115.20"));
    EXPECT_EQ(found ? std::optional<int64_t>(found->asn) : std::nullopt, c.member) << c.asn;
  }
}

TEST(MemberDirectory, NamesAreUnescapedAndStrayBytesKeepTheExport) {
  Result<MemberDirectory> directory = MemberDirectory::parse(
      "{\"member_list\": [{\"asnum\": 1, \"name\": \"\\ud83d\\ude00 A\\u00e9\", \"connection_list\": [{\"vlan_list\": "
      "[{\"ipv4\": {\"address\": \"192.0.2.1\"}}]}]},"
      " {\"asnum\": 2, \"name\": \"Caf\xe9\", \"connection_list\": [{\"vlan_list\": "
      "[{\"ipv4\": {\"address\": \"192.0.2.2\"}}]}]}]}");
  ASSERT_TRUE(directory) << directory.error().message;
  EXPECT_EQ(directory->byAddress(*IPAddress::parse("192.0.2.1"))->name, "\xf0\x9f\x98\x80 A\xc3\xa9");
  EXPECT_EQ(directory->byAddress(*IPAddress::parse("192.0.2.2"))->name, "Caf\xef\xbf\xbd")
      << "a byte of another encoding is read as U+FFFD";
}

TEST(MemberDirectory, ReloadReplacesTheDirectoryAndAFailedOneKeepsTheOld) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/members.json";
  std::ofstream(path) << exportText;
  MemberDirectoryHolder holder(path);
  ASSERT_TRUE(holder.load());
  std::shared_ptr<const MemberDirectory> first = holder.current();
  EXPECT_EQ(first->memberCount(), 4u);

  std::ofstream(path) << R"({"member_list": [{"asnum": 1, "connection_list": []}]})";
  ASSERT_TRUE(holder.load());
  EXPECT_EQ(holder.current()->memberCount(), 1u);
  EXPECT_EQ(first->memberCount(), 4u) << "a reader holding the old directory keeps it whole";

  std::ofstream(path) << "{ broken";
  Result<void> broken = holder.load();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message.rfind(path + ": ", 0), 0u) << broken.error().message;
  EXPECT_EQ(holder.current()->memberCount(), 1u);

  MemberDirectoryHolder missing(dir.path() + "/absent.json");
  Result<void> absent = missing.load();
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message, "cannot read " + dir.path() + "/absent.json: No such file or directory");
}

TEST(MemberDirectory, NamesExchangeLANsThroughTheirVLANPrefixes) {
  Result<MemberDirectory> directory = MemberDirectory::parse(R"({"member_list": [], "ixp_list": [
    {"ixp_id": 1, "shortname": "Equinix <Ashburn>", "vlan": [
      {"id": 1, "ipv4": {"prefix": "206.223.115.0", "mask_length": 24}}]},
    {"ixp_id": 2, "shortname": "Elsewhere", "vlan": [{"id": 2, "ipv4": {"prefix": "192.0.2.0", "mask_length": 24}}]},
    {"ixp_id": 3, "vlan": [{"id": 3, "ipv6": {"prefix": "2001:7f8::", "mask_length": 64}}]}]})");
  ASSERT_TRUE(directory) << directory.error().message;
  EXPECT_EQ(directory->exchangeName(exchangeOf("206.223.115.20")), "Equinix <Ashburn>");
  EXPECT_EQ(directory->exchangeName(exchangeOf("2001:7f8::1")), std::nullopt) << "an exchange without a short name";
  EXPECT_EQ(directory->exchangeName(noExchangeLAN), std::nullopt) << "a prefix on no exchange LAN names none";
}

// The export an exchange publishes at a URL, served here by a test server on
// loopback (operators give the https:// URL; the fetch is the same).
TEST(MemberDirectory, AnExportURLIsFetchedAndAFailedFetchKeepsTheLastGoodCopy) {
  httplib::Server server;
  std::mutex mutex;
  int status = 200;
  std::string body = exportText;
  server.Get("/members.json", [&](const httplib::Request&, httplib::Response& response) {
    std::lock_guard<std::mutex> lock(mutex);
    response.status = status;
    response.set_content(body, "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto serve = [&](int newStatus, std::string newBody) {
    std::lock_guard<std::mutex> lock(mutex);
    status = newStatus;
    body = std::move(newBody);
  };

  MemberDirectoryHolder holder("http://user:s3cret@127.0.0.1:" + std::to_string(port) + "/members.json");
  ExportRefresher refresher(holder, std::chrono::hours(24));
  ASSERT_TRUE(refresher.refreshOnce());
  EXPECT_EQ(holder.current()->memberCount(), 4u);
  for (auto [failingStatus, failingBody] : {std::pair{200, std::string("{ broken")}, std::pair{404, std::string()},
                                            std::pair{500, std::string(exportText)}}) {
    serve(failingStatus, failingBody);
    Result<void> failed = refresher.refreshOnce();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message.find("s3cret"), std::string::npos) << failed.error().message;
    EXPECT_EQ(holder.current()->memberCount(), 4u) << failed.error().message;
  }
  serve(200, R"({"member_list": [{"asnum": 1, "connection_list": []}]})");
  ASSERT_TRUE(refresher.refreshOnce());
  EXPECT_EQ(holder.current()->memberCount(), 1u);

  server.stop();
  serving.join();
  Result<void> unreachable = holder.load();
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(holder.current()->memberCount(), 1u);
}

TEST(MemberContacts, TheExportsListsAndTheContactFileOverridingThem) {
  Result<MemberDirectory> directory = MemberDirectory::parse(R"({"member_list": [
    {"asnum": 64500, "name": "A", "contact_email": ["noc@a.example", "noc@a.example", "bad address", 7,
                                                    "x@y\r\nBcc: z@w"]},
    {"asnum": 64501, "name": "B", "contact_email": ["noc@b.example"]},
    {"asnum": 64502, "name": "C"}]})");
  ASSERT_TRUE(directory) << directory.error().message;
  EXPECT_EQ(directory->contacts(64500), std::vector<std::string>{"noc@a.example"});
  EXPECT_TRUE(directory->contacts(64502).empty());

  Result<MemberContacts> file = parseMemberContacts(
      "asn,email\n# our own list\n64501,peering@b.example\r\nAS64502, ops@c.example\n\n"
      "64502,noc@c.example\n64599,lonely@d.example\n");
  ASSERT_TRUE(file) << file.error().message;
  directory->overrideContacts(*file);
  EXPECT_EQ(directory->contacts(64500), std::vector<std::string>{"noc@a.example"}) << "not named: kept";
  EXPECT_EQ(directory->contacts(64501), std::vector<std::string>{"peering@b.example"}) << "named: replaced";
  EXPECT_EQ(directory->contacts(64502), (std::vector<std::string>{"ops@c.example", "noc@c.example"}));
  EXPECT_EQ(directory->contacts(64599), std::vector<std::string>{"lonely@d.example"}) << "not in the export: added";

  for (const char* bad : {"64500\n", "x,noc@a.example\n", "0,noc@a.example\n", "64500,noc@a.example,extra\n",
                          "64500,Name <noc@a.example>\n", "64500,a@b\rBcc: c@d\n"}) {
    Result<MemberContacts> refused = parseMemberContacts(bad);
    EXPECT_FALSE(refused) << bad;
    if (!refused) {
      EXPECT_EQ(refused.error().message.rfind("line 1: ", 0), 0u) << refused.error().message;
    }
  }
}

TEST(MemberContacts, AContactFileAloneMakesADirectoryAndABadOneKeepsTheLast) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/contacts.csv";
  std::ofstream(path) << "64500,noc@a.example\n";
  MemberDirectoryHolder holder("", path);
  ASSERT_TRUE(holder.load());
  EXPECT_EQ(holder.current()->contacts(64500), std::vector<std::string>{"noc@a.example"});
  std::ofstream(path) << "64500,not an address\n";
  EXPECT_FALSE(holder.load());
  EXPECT_EQ(holder.current()->contacts(64500), std::vector<std::string>{"noc@a.example"});
}

}  // namespace
}  // namespace ixsentry::receiver
