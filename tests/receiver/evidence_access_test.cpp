// Evidence links over HTTP from a peer outside the allow-list (loopback,
// with the list set elsewhere): a valid token opens its incident's page and
// pcap and nothing else, and everything else gets one answer that tells
// nothing.
#include <gtest/gtest.h>

#include "receiver/receiver_test_support.h"
#include "receiver/web/evidence_links.h"

namespace ixsentry::receiver {
namespace {

using testing::frameFrom;
using testing::RunningReceiver;

constexpr int64_t day = 86400;
constexpr int64_t first = 1614556800;  // 2021-03-01T00:00:00Z

ReceivedFrame reported(const std::string& mac, const std::string& label, int64_t captured, int64_t asn) {
  ReceivedFrame frame;
  frame.exchangeId = 1;
  frame.sourceMAC = mac;
  frame.label = label;
  frame.frame = frameFrom(mac);
  frame.captured = CaptureTime{captured, 0, 0};
  frame.interfaceAddresses = {"206.223.115.10/24"};
  frame.memberAsn = asn;
  frame.memberName = "AS" + std::to_string(asn);
  return frame;
}

// The source MAC of each record of a pcap file, in order.
std::vector<std::string> pcapSources(const std::string& pcap) {
  std::vector<std::string> sources;
  size_t at = 24;
  while (at + 16 <= pcap.size()) {
    uint32_t length = 0;
    std::memcpy(&length, pcap.data() + at + 8, 4);
    const auto* frame = reinterpret_cast<const uint8_t*>(pcap.data() + at + 16);
    char mac[18];
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", frame[6], frame[7], frame[8], frame[9], frame[10],
                  frame[11]);
    sources.emplace_back(mac);
    at += 16 + length;
  }
  return sources;
}

class EvidenceAccess : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    database = std::make_unique<testing::TestDatabase>(GetParam());
    if (!database->skipReason().empty()) GTEST_SKIP() << database->skipReason();
    ServerSettings settings;
    // Loopback, where the test's client is, is outside the list.
    settings.allowFrom = {*IPPrefix::parse("192.0.2.0/24")};
    settings.now = [this] { return now; };
    settings.evidence = &links;
    receiver = std::make_unique<RunningReceiver>(settings, database.get());
    // Incident A: one member's OSPF from two MACs; incident B: another
    // member's OSPF at the same time, which A's pcap must not hold.
    ReceivedBatch batch;
    batch.sender = "192.0.2.7";
    batch.receivedAt = first + 400;
    batch.frames = {reported("02:00:00:00:00:01", "OSPF", first + 100, 64500),
                    reported("02:00:00:00:00:02", "OSPF", first + 200, 64500),
                    reported("02:00:00:00:00:01", "OSPF", first + 300, 64500),
                    reported("02:00:00:00:00:03", "OSPF", first + 150, 64501)};
    ASSERT_TRUE(receiver->store->storeBatch(batch));
    IncidentFilter filter;
    filter.asn = 64500;
    incidentA = receiver->store->incidents(filter).value().at(0).id;
    filter.asn = 64501;
    incidentB = receiver->store->incidents(filter).value().at(0).id;
  }

  httplib::Result get(const std::string& path) { return receiver->client->Get(path); }

  std::unique_ptr<testing::TestDatabase> database;
  int64_t now = first + day;
  EvidenceLinks links{EvidenceKey{1, 2, 3}, "https://sentry.example", 14};
  std::unique_ptr<RunningReceiver> receiver;
  int64_t incidentA = 0;
  int64_t incidentB = 0;
};

INSTANTIATE_TEST_SUITE_P(Backends, EvidenceAccess, ::testing::ValuesIn(testing::kBackends),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST_P(EvidenceAccess, AValidTokenOpensItsIncidentsPageAndPcap) {
  const std::string a = std::to_string(incidentA);
  const std::string token = links.token(incidentA, now + 14 * day);

  auto page = get("/incident?id=" + a + "&token=" + token);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200) << page->body;
  EXPECT_NE(page->body.find("Incident " + a + ": OSPF"), std::string::npos);
  // Its pcap links carry the token; it links to nothing the token does not
  // open.
  EXPECT_NE(page->body.find("href=\"/api/pcap?incident=" + a + "&amp;token=" + token + "\""), std::string::npos)
      << page->body;
  EXPECT_NE(page->body.find("href=\"/api/pcap?incident=" + a + "&amp;token=" + token +
                            "&amp;mac=02%3A00%3A00%3A00%3A00%3A02\""),
            std::string::npos);
  for (const char* elsewhere :
       {"href=\"/mac", "href=\"/member", "href=\"/api/incident", "href=\"/\"", "href=\"/incidents"}) {
    EXPECT_EQ(page->body.find(elsewhere), std::string::npos) << elsewhere;
  }
  for (const char* asset : {"/view.css", "/view.js"}) EXPECT_EQ(get(asset)->status, 200) << asset;

  struct Download {
    std::string query;
    std::vector<std::string> sources;
    std::string limitReached;
  };
  for (const Download& d : std::vector<Download>{
           {"", {"02:00:00:00:00:01", "02:00:00:00:00:02", "02:00:00:00:00:01"}, ""},
           {"&mac=02:00:00:00:00:01", {"02:00:00:00:00:01", "02:00:00:00:00:01"}, ""},
           {"&limit=2", {"02:00:00:00:00:01", "02:00:00:00:00:02"}, "2"},
       }) {
    auto pcap = get("/api/pcap?incident=" + a + "&token=" + token + d.query);
    ASSERT_TRUE(pcap);
    ASSERT_EQ(pcap->status, 200) << d.query << ": " << pcap->body;
    EXPECT_EQ(pcapSources(pcap->body), d.sources) << d.query;
    EXPECT_EQ(pcap->get_header_value("X-Ixsentry-Frame-Limit-Reached"), d.limitReached) << d.query;
  }
  // A MAC that is not the incident's is not a way to other frames.
  EXPECT_EQ(get("/api/pcap?incident=" + a + "&token=" + token + "&mac=02:00:00:00:00:03")->status, 404);
  EXPECT_EQ(receiver->server->metrics().rejects("forbidden"), 0);
}

TEST_P(EvidenceAccess, EverythingElseGetsTheSameShortRefusal) {
  const std::string a = std::to_string(incidentA);
  const std::string b = std::to_string(incidentB);
  const std::string token = links.token(incidentA, now + 14 * day);
  const std::string expired = links.token(incidentA, now);
  const std::string tokenB = links.token(incidentB, now + 14 * day);
  const EvidenceLinks otherKey(EvidenceKey{9}, "https://sentry.example", 14);
  std::string alteredMAC = token;
  alteredMAC.back() = alteredMAC.back() == '0' ? '1' : '0';
  std::string alteredExpiry = token;
  alteredExpiry[0] = alteredExpiry[0] == '1' ? '2' : '1';

  const std::vector<std::string> refused = {
      // Tokens that do not open the incident.
      "/incident?id=" + a,
      "/incident?id=" + a + "&token=",
      "/incident?id=" + a + "&token=" + expired,
      "/incident?id=" + a + "&token=" + alteredMAC,
      "/incident?id=" + a + "&token=" + alteredExpiry,
      "/incident?id=" + a + "&token=" + tokenB,
      "/incident?id=" + b + "&token=" + token,
      "/incident?id=" + a + "&token=" + otherKey.token(incidentA, now + day),
      "/api/pcap?incident=" + a + "&token=" + expired,
      "/api/pcap?incident=" + b + "&token=" + token,
      // A valid token on other pages, or with more in the query than the
      // page takes.
      "/api/incident?id=" + a + "&token=" + token,
      "/api/frames?incident=" + a + "&token=" + token,
      "/api/frames?from=0&token=" + token,
      "/?token=" + token,
      "/metrics?token=" + token,
      "/incidents?token=" + token,
      "/mac?mac=02:00:00:00:00:01&token=" + token,
      "/no-such-page?id=" + a + "&token=" + token,
      "/incident?id=" + a + "&token=" + token + "&id=" + b,
      "/incident?id=" + a + "&token=" + token + "&token=" + tokenB,
      "/api/pcap?incident=" + a + "&token=" + token + "&id=1",
      "/api/pcap?incident=" + a + "&token=" + token + "&from=0",
      "/api/pcap?id=1&token=" + token,
      "/view.css?token=" + token,
  };
  for (const std::string& path : refused) {
    auto answer = get(path);
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->status, 403) << path;
    EXPECT_EQ(answer->body, "forbidden\n") << path;
  }
  // No posting, not even to the page a token opens; the body is never read.
  const std::string batch = testing::daemonJSON({testing::daemonRecord("OSPF", "00:11:22:33:44:55", first + 500)});
  for (const std::string& path : {std::string("/strayframes"), "/incident?id=" + a + "&token=" + token}) {
    auto posted = receiver->client->Post(path, batch, "application/json");
    ASSERT_TRUE(posted) << path;
    EXPECT_EQ(posted->status, 403) << path;
    EXPECT_EQ(posted->body, "forbidden\n") << path;
  }
  EXPECT_EQ(receiver->batches(), 1);
  EXPECT_EQ(receiver->server->metrics().rejects("forbidden"), static_cast<int64_t>(refused.size()) + 2);

  // A token link still answers only under the receiver's own names.
  httplib::Headers rebound = {{"Host", "attacker.example"}};
  EXPECT_EQ(receiver->client->Get("/incident?id=" + a + "&token=" + token, rebound)->status, 421);
}

}  // namespace
}  // namespace ixsentry::receiver
