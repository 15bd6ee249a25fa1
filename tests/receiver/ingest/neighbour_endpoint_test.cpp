// POST /neighbours on a running receiver, in SQLite and in PostgreSQL: a
// sensor's minute as its writer makes it is stored once and judged against
// the member export; a body that is no minute is answered 400 with the
// reason, and nothing of it is stored.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "exchanges/exchange_table.h"
#include "receiver/members/member_directory.h"
#include "receiver/receiver_test_support.h"
#include "wire/neighbour_document.h"

namespace ixsentry::receiver {
namespace {

// Alpha holds 206.223.115.1 with its MAC listed, Beta 206.223.115.2 without.
constexpr const char* exportText = R"({"member_list": [
  {"asnum": 64500, "name": "Alpha", "connection_list": [{"vlan_list": [
    {"ipv4": {"address": "206.223.115.1", "mac_addresses": ["02:00:00:00:00:a1"]}}]}]},
  {"asnum": 64501, "name": "Beta", "connection_list": [{"vlan_list": [{"ipv4": {"address": "206.223.115.2"}}]}]}]})";

class FixedMembers : public MemberSource {
 public:
  explicit FixedMembers(MemberDirectory directory)
      : directory_(std::make_shared<const MemberDirectory>(std::move(directory))) {}
  std::shared_ptr<const MemberLookup> currentMembers() const override { return directory_; }

 private:
  std::shared_ptr<const MemberLookup> directory_;
};

IPAddress ip(const char* text) { return *IPAddress::parse(text); }

// A minute in which an unlisted MAC claims Alpha's address, with one
// example frame.
NeighbourDocument foreignClaimMinute(int64_t exchange) {
  NeighbourDocument document;
  document.version = "0.1.0";
  document.exchange = exchange;
  document.interfaceName = "eth1";
  document.ownMAC = {2, 0, 0, 0, 0, 0xfc};
  document.ownAddresses = {ip("206.223.115.250")};
  document.minute = 1'800'000'000 - 1'800'000'000 % 60;
  NeighbourClaim claim;
  claim.address = ip("206.223.115.1");
  claim.mac = {2, 0, 0, 0, 0, 1};
  claim.kind = ClaimKind::GratuitousArp;
  claim.count = 3;
  claim.first = {document.minute + 1, 0, 0};
  claim.last = {document.minute + 2, 0, 0};
  claim.examples = {{claim.first, std::string(42, '\x01')}};
  document.claims.push_back(claim);
  return document;
}

class NeighbourEndpoint : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    database = std::make_unique<testing::TestDatabase>(GetParam());
    if (!database->skipReason().empty()) GTEST_SKIP() << database->skipReason();
    Result<MemberDirectory> directory = MemberDirectory::parse(exportText);
    ASSERT_TRUE(directory) << directory.error().message;
    members = std::make_unique<FixedMembers>(std::move(*directory));
    ServerSettings settings;
    settings.members = members.get();
    settings.now = [] { return int64_t{1'800'000'100}; };
    receiver = std::make_unique<testing::RunningReceiver>(settings, database.get());
  }

  httplib::Result post(const std::string& body) {
    return receiver->client->Post("/neighbours", body, "application/json");
  }

  std::unique_ptr<testing::TestDatabase> database;
  std::unique_ptr<FixedMembers> members;
  std::unique_ptr<testing::RunningReceiver> receiver;
};

INSTANTIATE_TEST_SUITE_P(Backends, NeighbourEndpoint, ::testing::ValuesIn(testing::kBackends),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST_P(NeighbourEndpoint, StoresAMinuteOnceAndOpensItsIncident) {
  const int64_t lan = isIXPRange(ip("206.223.115.1"));
  ASSERT_NE(lan, noExchangeLAN);
  const std::string body = writeNeighbourDocument(foreignClaimMinute(lan));
  httplib::Result answered = post(body);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  EXPECT_EQ(answered->body, "stored the minute of eth1: 1 claims, 0 queries, 1 findings\n");
  answered = post(body);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  EXPECT_EQ(answered->body, "already stored the minute of eth1\n");

  EXPECT_EQ(database->count("SELECT SUM(frames) FROM neighbour_claims"), 3);
  Result<std::vector<Incident>> incidents = receiver->store->incidents(IncidentFilter{});
  ASSERT_TRUE(incidents);
  ASSERT_EQ(incidents->size(), 1u);
  EXPECT_EQ((*incidents)[0].label, "Foreign ARP address");
  EXPECT_EQ((*incidents)[0].subject, "02:00:00:00:00:01");
  EXPECT_EQ((*incidents)[0].exchangeId, lan);
  Result<std::vector<StoredFrame>> evidence = receiver->store->frameContents(incidentFrames((*incidents)[0], 10));
  ASSERT_TRUE(evidence) << evidence.error().message;
  ASSERT_EQ(evidence->size(), 1u) << "the example frame is the incident's evidence";
  EXPECT_EQ(evidence->front().frame, std::vector<uint8_t>(42, 1));
}

TEST_P(NeighbourEndpoint, RefusesWhatIsNoMinuteAndStoresNothing) {
  const int64_t lan = isIXPRange(ip("206.223.115.1"));
  NeighbourDocument noLAN = foreignClaimMinute(noExchangeLAN);
  std::string badKind = writeNeighbourDocument(foreignClaimMinute(lan));
  badKind.replace(badKind.find("gratuitous-arp"), 14, "gratuitous-rarp");
  const struct {
    std::string body;
    std::string reason;
  } cases[] = {
      {"{\"tool\":", ""},
      {badKind, "claims[0].kind"},
      {writeNeighbourDocument(noLAN), "exchange 1 is no exchange LAN id"},
  };
  for (const auto& row : cases) {
    httplib::Result answered = post(row.body);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 400) << row.body;
    EXPECT_NE(answered->body.find(row.reason), std::string::npos) << answered->body;
    EXPECT_GT(answered->body.size(), 1u) << "a reason is given";
  }
  for (const char* table : {"neighbour_claims", "batch_digests", "incidents", "frames"}) {
    EXPECT_EQ(database->count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
}

TEST_P(NeighbourEndpoint, ShowsTheAddressesTheDeadOnesAndTheirCounts) {
  const int64_t lan = isIXPRange(ip("206.223.115.1"));
  NeighbourDocument minute = foreignClaimMinute(lan);
  const MACAddress alpha{2, 0, 0, 0, 0, 0xa1};
  NeighbourClaim own = minute.claims[0];
  own.mac = alpha;
  own.kind = ClaimKind::ArpReply;
  own.examples.clear();
  minute.claims.push_back(own);
  minute.queries = {{ip("206.223.115.99"), alpha, 70, {minute.minute, 0, 0}, {minute.minute + 50, 0, 0}},
                    {ip("206.223.115.2"), alpha, 500, {minute.minute, 0, 0}, {minute.minute + 50, 0, 0}}};
  minute.probes = {{ip("206.223.115.1"), {minute.minute + 5, 0, 0}, {alpha}},
                   {ip("206.223.115.2"), {minute.minute + 6, 0, 0}, {}}};
  minute.frames = {{alpha, 4, 0, 7, 0}};
  ASSERT_EQ(post(writeNeighbourDocument(minute))->status, 200);
  const std::string exchange = std::to_string(lan);

  httplib::Result addresses = receiver->client->Get("/api/addresses?exchange=" + exchange);
  ASSERT_TRUE(addresses);
  ASSERT_EQ(addresses->status, 200) << addresses->body;
  const nlohmann::json listed = nlohmann::json::parse(addresses->body);
  ASSERT_EQ(listed["addresses"].size(), 2u) << addresses->body;
  const nlohmann::json& first = listed["addresses"][0];
  EXPECT_EQ(first["address"], "206.223.115.1");
  EXPECT_EQ(first["member_asn"], 64500);
  EXPECT_EQ(first["macs"].size(), 2u);
  EXPECT_EQ(first["answering"], true);
  EXPECT_EQ(first["flags"], nlohmann::json::array({"Foreign ARP address"}));
  const nlohmann::json& second = listed["addresses"][1];
  EXPECT_EQ(second["member_asn"], 64501);
  EXPECT_EQ(second["answering"], false) << "not answering is shown, and is no incident";

  httplib::Result dead = receiver->client->Get("/api/dead-addresses?exchange=" + exchange + "&format=text");
  ASSERT_TRUE(dead);
  EXPECT_EQ(dead->body, "206.223.115.99\n");
  dead = receiver->client->Get("/api/dead-addresses?exchange=" + exchange);
  ASSERT_TRUE(dead);
  EXPECT_EQ(nlohmann::json::parse(dead->body)["dead_addresses"][0]["askers"], nlohmann::json::array({"AS64500"}));

  for (const char* page : {"/addresses?exchange=", "/dead-addresses?exchange="}) {
    httplib::Result shown = receiver->client->Get(page + exchange);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->status, 200);
    EXPECT_NE(shown->body.find(page[1] == 'a' ? "Foreign ARP address" : "206.223.115.99"), std::string::npos)
        << shown->body;
  }
  EXPECT_EQ(receiver->client->Get("/api/addresses")->status, 400);
  // Without exchange= the pages offer the LANs to choose from.
  httplib::Result chooser = receiver->client->Get("/dead-addresses");
  ASSERT_TRUE(chooser);
  EXPECT_EQ(chooser->status, 200);
  EXPECT_NE(chooser->body.find("<a href=\"/dead-addresses?exchange=" + exchange + "\">"), std::string::npos)
      << chooser->body;

  // The member's page: its addresses as the Addresses page shows them, and
  // its MAC's frames by kind.
  httplib::Result member = receiver->client->Get("/member?asn=64500&from=2027-01-15T07:00:00Z");
  ASSERT_TRUE(member);
  ASSERT_EQ(member->status, 200) << member->body;
  EXPECT_NE(member->body.find("</a></td><td>206.223.115.1</td>"), std::string::npos) << member->body;
  EXPECT_EQ(member->body.find("<td>206.223.115.2</td>"), std::string::npos) << "Beta's address is not Alpha's";
  EXPECT_NE(member->body.find("<td>Foreign ARP address</td>"), std::string::npos);
  EXPECT_NE(member->body.find("data-count=\"7\"><title>2027-01-15T08:00Z: 7 ARP frames</title>"), std::string::npos)
      << member->body;

  httplib::Result metrics = receiver->client->Get("/metrics");
  ASSERT_TRUE(metrics);
  for (const char* state :
       {"answering\"} 1", "not-answering\"} 1", "foreign\"} 1", "duplicate\"} 0", "dead-queried\"} 1"}) {
    const std::string line =
        "ixsentry_receiver_neighbour_addresses{exchange=\"" + exchange + "\",state=\"" + state + "\n";
    EXPECT_NE(metrics->body.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace ixsentry::receiver
