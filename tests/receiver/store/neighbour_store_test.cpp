// The address-resolution sensors' minutes in the store, in SQLite and in
// PostgreSQL: counted per hour once per body, judged over the hour so far,
// their findings' share of each minute continuing incidents with the
// example frames as evidence, the counts read back and pruned.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "decoder/mac_text.h"
#include "receiver/receiver_test_support.h"
#include "receiver/store/batch_history.h"
#include "receiver/store/store.h"
#include "receiver/test_database.h"

namespace ixsentry::receiver {
namespace {

constexpr const char* exportText = R"({"member_list": [
  {"asnum": 64500, "name": "Alpha", "connection_list": [{"vlan_list": [
    {"ipv4": {"address": "192.0.2.1", "mac_addresses": ["02:00:00:00:00:a1"]}}]}]},
  {"asnum": 64501, "name": "Beta", "connection_list": [{"vlan_list": [{"ipv4": {"address": "192.0.2.2"}}]}]}
]})";

const MACAddress alpha{0x02, 0, 0, 0, 0, 0xa1};
const MACAddress stranger{0x02, 0, 0, 0, 0, 0x01};
const MACAddress other{0x02, 0, 0, 0, 0, 0x02};
constexpr int64_t exchange = 26;
// Rounded down to a whole hour, since the tests add offsets to it and rely on which hour they fall
// in: hour + 600 shares its counts, hour + 3600 starts new ones.
constexpr int64_t hour = 1'800'000'000 - 1'800'000'000 % 3600;

// The text must be a valid address, because the parse result is dereferenced unchecked.
IPAddress ip(const char* text) { return *IPAddress::parse(text); }

// The claim is last seen ten seconds after `at`, so one made at hour + 610 reads back as last seen
// at hour + 620. Examples are filler frames of 60 bytes, one second apart from `at`.
NeighbourClaim claim(const char* address, MACAddress mac, ClaimKind kind, uint64_t count, int64_t at,
                     int examples = 0) {
  NeighbourClaim made;
  made.address = ip(address);
  made.mac = mac;
  made.kind = kind;
  made.count = count;
  made.first.unixSeconds = at;
  made.last.unixSeconds = at + 10;
  for (int i = 0; i < examples; ++i) made.examples.push_back({CaptureTime{at + i, 0, 0}, std::string(60, 'x')});
  return made;
}

// The last query comes 50 seconds after the first, which is where the expected lastSeen of hour +
// 3650 comes from.
NeighbourQuery query(const char* target, MACAddress querier, uint64_t count, int64_t at) {
  return NeighbourQuery{ip(target), querier, count, CaptureTime{at, 0, 0}, CaptureTime{at + 50, 0, 0}};
}

class NeighbourStoreTest : public testing::MigratedStoreTest {
 protected:
  void SetUp() override {
    MigratedStoreTest::SetUp();
    // The store cannot be used when the base fixture is not ready, so nothing further is built.
    if (!ready()) return;
    const std::vector<IPPrefix> prefixes{*IPPrefix::parse("192.0.2.0/24")};
    plan = std::make_shared<neighbours::AddressPlan>(
        neighbours::buildAddressPlan(*ixf::readMemberExport(exportText), prefixes));
  }

  // The digest marks the body as new or repeated: tests give a fresh one to each new minute and
  // post the same object twice to repeat a body.
  NeighbourMinute minute(int64_t start, std::string digest) {
    NeighbourMinute made;
    made.sender = "192.0.2.250";
    made.receivedAt = start + 70;
    made.bodyDigest = std::move(digest);
    made.document.exchange = exchange;
    made.document.minute = start;
    made.plan = plan;
    return made;
  }

  NeighbourStoreOutcome stored(const NeighbourMinute& posted) {
    Result<NeighbourStoreOutcome> outcome = store->storeNeighbourMinute(posted);
    EXPECT_TRUE(outcome) << outcome.error().message;
    // A failed store is recorded and replaced by an empty outcome, so the test goes on to its own
    // comparisons instead of reading a value that is not there.
    return outcome.value_or(NeighbourStoreOutcome{});
  }

  // "label subject frames" of every incident, with its MACs.
  std::vector<std::string> incidents() {
    std::vector<std::string> described;
    Result<std::vector<Incident>> listed = store->incidents(IncidentFilter{});
    EXPECT_TRUE(listed);
    for (const Incident& incident : listed.value_or(std::vector<Incident>{})) {
      std::string text = incident.label + " " + incident.subject + " " + std::to_string(incident.frames);
      // The AS number appears just where the incident has a member, so the expected texts also
      // check whether the MAC or address was matched to one.
      if (incident.memberAsn) text += " AS" + std::to_string(*incident.memberAsn);
      Result<std::optional<IncidentDetail>> detail = store->incident(incident.id);
      if (detail && *detail) {
        for (const std::string& mac : (*detail)->sourceMACs) text += " " + mac;
      }
      described.push_back(text);
    }
    // Sorted so that the expectations do not depend on the order in which the store lists
    // incidents.
    std::sort(described.begin(), described.end());
    return described;
  }

  // Shared by the minutes that minute() makes. A test that wants no judging clears the pointer in
  // its own minute and leaves this one alone.
  std::shared_ptr<neighbours::AddressPlan> plan;
};

INSTANTIATE_TEST_SUITE_P(Backends, NeighbourStoreTest, ::testing::ValuesIn(testing::kBackends),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST_P(NeighbourStoreTest, CountsOnceJudgesTheHourAndReportsEachMinutesShare) {
  NeighbourMinute first = minute(hour, "d1");
  // The counts 5, 2 and 4 make the 11 frames expected below. Only the second claim is a finding:
  // the first is Alpha's listed MAC and the third is the sole claimant of Beta's address.
  first.document.claims = {claim("192.0.2.1", alpha, ClaimKind::ArpReply, 5, hour),
                           claim("192.0.2.1", stranger, ClaimKind::GratuitousArp, 2, hour + 5, 2),
                           claim("192.0.2.2", other, ClaimKind::ArpRequestSender, 4, hour + 1, 3)};
  // 40 queries stay under the 60 an hour that make a finding, but they are kept and count towards
  // the next minute of this hour.
  first.document.queries = {query("192.0.2.99", alpha, 40, hour)};
  first.document.frames = {NeighbourFrameCounts{alpha, 1, 2, 10, 0}};
  first.document.probes = {NeighbourProbe{ip("192.0.2.1"), CaptureTime{hour + 30, 0, 0}, {alpha}}};
  NeighbourStoreOutcome outcome = stored(first);
  EXPECT_EQ(outcome.outcome, StoreOutcome::Stored);
  EXPECT_EQ(outcome.findings, 1);
  EXPECT_EQ(outcome.examples, 2) << "the foreign claim's examples; the member's own claims show none";
  EXPECT_EQ(incidents(), std::vector<std::string>{"Foreign ARP address 02:00:00:00:00:01 2 02:00:00:00:00:01"});

  // The same body again must change neither the claim counts nor the example frames, which the two
  // counts below check.
  EXPECT_EQ(stored(first).outcome, StoreOutcome::AlreadyStored);
  EXPECT_EQ(database->count("SELECT SUM(frames) FROM neighbour_claims"), 11) << "a body posted again adds nothing";
  EXPECT_EQ(database->count("SELECT COUNT(*) FROM frames WHERE label = 'Foreign ARP address'"), 2);

  // Later in the hour: the queries pass 60 in the hour and a second MAC
  // claims Beta's address, which the export lists without MACs.
  NeighbourMinute second = minute(hour + 600, "d2");
  // The first minute's claim by the other MAC is what makes this one a duplicate, so the incident
  // names both MACs while counting just this minute's one frame.
  second.document.claims = {claim("192.0.2.2", stranger, ClaimKind::GratuitousArp, 1, hour + 610, 1)};
  // 40 + 30 = 70 queries pass the limit for the hour, yet the incident takes 30, the share of the
  // minute that crossed it.
  second.document.queries = {query("192.0.2.99", alpha, 30, hour + 600)};
  // Nobody answers this time, so the probe's state changes and its `since` becomes hour + 630.
  second.document.probes = {NeighbourProbe{ip("192.0.2.1"), CaptureTime{hour + 630, 0, 0}, {}}};
  outcome = stored(second);
  EXPECT_EQ(outcome.findings, 2);
  EXPECT_EQ(incidents(),
            (std::vector<std::string>{"Dead address queries AS64500 30 AS64500 02:00:00:00:00:a1",
                                      "Duplicate address 192.0.2.2 1 AS64501 02:00:00:00:00:01 02:00:00:00:00:02",
                                      "Foreign ARP address 02:00:00:00:00:01 2 02:00:00:00:00:01"}))
      << "each incident takes the minute's share only";

  // The next hour starts the count of queries again.
  NeighbourMinute third = minute(hour + 3600, "d3");
  // 30 queries alone are under the limit. Had the earlier 70 been carried over, this would be a
  // finding.
  third.document.queries = {query("192.0.2.99", alpha, 30, hour + 3600)};
  EXPECT_EQ(stored(third).findings, 0);

  // Without a plan the minute is counted, not judged.
  NeighbourMinute unjudged = minute(hour + 3660, "d4");
  unjudged.plan = nullptr;
  unjudged.document.claims = {claim("192.0.2.77", stranger, ClaimKind::ArpReply, 9, hour + 3660)};
  EXPECT_EQ(stored(unjudged).findings, 0);
  EXPECT_EQ(database->count("SELECT frames FROM neighbour_claims WHERE address = '192.0.2.77'"), 9);

  // The end is exclusive: the unjudged claim at hour + 3660 is left out and four rows remain, two
  // for each address.
  Result<std::vector<NeighbourClaimCount>> claims = store->neighbourClaims(exchange, hour, hour + 3600);
  ASSERT_TRUE(claims) << claims.error().message;
  ASSERT_EQ(claims->size(), 4u);
  // Rows come by address and then MAC, so index 2 is the lower of the two MACs that claimed
  // 192.0.2.2.
  EXPECT_EQ((*claims)[2].address, "192.0.2.2");
  EXPECT_EQ((*claims)[2].mac, "02:00:00:00:00:01");
  EXPECT_EQ((*claims)[2].kind, ClaimKind::GratuitousArp);
  EXPECT_EQ((*claims)[2].lastSeen, hour + 620);
  // Two hours are read here, and their counts fold into one row per target and querier: 40 + 30 +
  // 30 = 100.
  Result<std::vector<NeighbourQueryCount>> queries = store->neighbourQueries(exchange, hour, hour + 7200);
  ASSERT_TRUE(queries);
  ASSERT_EQ(queries->size(), 1u);
  EXPECT_EQ((*queries)[0].queries, 100);
  EXPECT_EQ((*queries)[0].firstSeen, hour);
  EXPECT_EQ((*queries)[0].lastSeen, hour + 3650);
  Result<std::vector<ProbeState>> probes = store->probeStates(exchange);
  ASSERT_TRUE(probes);
  ASSERT_EQ(probes->size(), 1u);
  EXPECT_FALSE((*probes)[0].answering);
  EXPECT_EQ((*probes)[0].since, hour + 630);
  // Two probes were sent in the hour and one was answered.
  EXPECT_EQ(database->count("SELECT answered FROM neighbour_probes"), 1);
  EXPECT_EQ(store->neighbourExchanges(hour, hour + 3600).value_or(std::vector<int64_t>{}),
            std::vector<int64_t>{exchange});

  // History retention takes the first hour and leaves the second.
  ASSERT_TRUE(store->pruneHistory(hour + 3600));
  EXPECT_EQ(database->count("SELECT COUNT(*) FROM neighbour_claims"), 1);
  EXPECT_EQ(database->count("SELECT COUNT(*) FROM neighbour_queries"), 1);
  EXPECT_EQ(database->count("SELECT COUNT(*) FROM neighbour_frames"), 0);
  EXPECT_EQ(database->count("SELECT COUNT(*) FROM neighbour_probe_states"), 0);
}

// Storms are judged by the minute's own frames with the thresholds the
// minute comes with (the receiver's options); the frames read back per hour
// for the MACs asked for.
TEST_P(NeighbourStoreTest, StormsFollowTheGivenThresholdsAndFramesReadBackByHour) {
  NeighbourMinute loud = minute(hour, "s1");
  loud.document.frames = {NeighbourFrameCounts{alpha, 500, 10, 500, 10}, NeighbourFrameCounts{stranger, 0, 7, 0, 7}};
  EXPECT_EQ(stored(loud).findings, 0) << "500 ARP frames are no storm at the default 4,000";
  // The same 500 frames against a limit of 100. The incident shows 500 and not the hour's 1,000,
  // because a storm is judged on its own minute.
  NeighbourMinute strict = minute(hour + 60, "s2");
  strict.document.frames = {NeighbourFrameCounts{alpha, 500, 10, 500, 10}};
  strict.settings.arpStormPerMinute = 100;
  EXPECT_EQ(stored(strict).findings, 1);
  EXPECT_EQ(incidents(), std::vector<std::string>{"ARP storm AS64500 500 AS64500 02:00:00:00:00:a1"});

  NeighbourMinute later = minute(hour + 3600, "s3");
  later.document.frames = {NeighbourFrameCounts{alpha, 1, 2, 3, 4}};
  stored(later);
  const auto hours = [this](std::vector<std::string> macs, int64_t to) {
    std::vector<std::string> described;
    Result<std::vector<NeighbourFrameHour>> read = store->neighbourFrameHours(exchange, macs, hour, to);
    EXPECT_TRUE(read) << read.error().message;
    for (const NeighbourFrameHour& h : read.value_or(std::vector<NeighbourFrameHour>{})) {
      // Hours are printed as seconds from the first one, so "3600" is the second hour.
      described.push_back(std::to_string(h.hour - hour) + ": " + std::to_string(h.broadcast) + " " +
                          std::to_string(h.multicast) + " " + std::to_string(h.arp) + " " + std::to_string(h.nd));
    }
    return described;
  };
  // The first hour adds both MACs over both minutes: 500 + 500 + 0 broadcast and 10 + 10 + 7
  // multicast.
  EXPECT_EQ(hours({macText(alpha), macText(stranger)}, hour + 7200),
            (std::vector<std::string>{"0: 1000 27 1000 27", "3600: 1 2 3 4"}));
  EXPECT_EQ(hours({macText(stranger), macText(stranger)}, hour + 7200), std::vector<std::string>{"0: 0 7 0 7"})
      << "a MAC named twice counts once";
  // The second hour starts exactly at the end given and is left out.
  EXPECT_EQ(hours({macText(alpha)}, hour + 3600), std::vector<std::string>{"0: 1000 20 1000 20"});
  // A MAC without frames gives no rows, not rows of zeros.
  EXPECT_TRUE(hours({macText(other)}, hour + 7200).empty());
}

TEST_P(NeighbourStoreTest, AnOutcomeKeepsItsSinceUntilItChanges) {
  int64_t at = hour;
  // The answers come at hour, +60, +120, +180 and +240. The last change is the final answer, so
  // `since` and `lastAsked` both end at hour + 240.
  for (bool answered : {true, true, false, false, true}) {
    NeighbourMinute posted = minute(at, "p" + std::to_string(at));
    posted.document.probes = {NeighbourProbe{ip("192.0.2.1"), CaptureTime{at, 0, 0}, {}}};
    if (answered) posted.document.probes[0].answeredBy = {alpha, other};
    stored(posted);
    at += 60;
  }
  // A minute posted late does not undo what later ones said.
  NeighbourMinute late = minute(hour, "late");
  // Captured at hour + 1 and unanswered: taken as the newest word it would turn the state to not
  // answering.
  late.document.probes = {NeighbourProbe{ip("192.0.2.1"), CaptureTime{hour + 1, 0, 0}, {}}};
  stored(late);
  Result<std::vector<ProbeState>> probes = store->probeStates(exchange);
  ASSERT_TRUE(probes);
  ASSERT_EQ(probes->size(), 1u);
  EXPECT_TRUE((*probes)[0].answering);
  EXPECT_EQ((*probes)[0].since, hour + 240);
  EXPECT_EQ((*probes)[0].lastAsked, hour + 240);
  EXPECT_EQ((*probes)[0].answeredBy, (std::vector<std::string>{macText(alpha), macText(other)}));
}

}  // namespace
}  // namespace ixsentry::receiver
