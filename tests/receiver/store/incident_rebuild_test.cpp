// A database written before incidents existed, upgraded: its frames become
// the incidents live reports would have made of them, told to nobody, in
// SQLite and PostgreSQL.
#include "receiver/store/incident_rebuild.h"

#include <gtest/gtest.h>

#include <map>

#include "receiver/notify/notify_test_support.h"
#include "receiver/store/schema.h"

namespace ixsentry::receiver {
namespace {

using namespace testing;

constexpr const char* memberMAC = "02:00:5e:00:53:01";
constexpr const char* strayMAC = "02:00:5e:00:53:02";
constexpr const char* goneMAC = "02:00:5e:00:53:03";

class IncidentRebuildTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    database = std::make_unique<TestDatabase>(GetParam());
    if (!database->skipReason().empty()) GTEST_SKIP() << database->skipReason();
    // The schema as the receiver left it before incidents: version 2.
    const Dialect& dialect = database->postgres() ? postgresDialect : sqliteDialect;
    database->execute(sql::createMigrationTable);
    for (size_t version = 0; version < 2; ++version) {
      for (const std::string& statement : schemaMigrations()[version].statements) {
        if (std::string text = inDialect(statement, dialect); !text.empty()) database->execute(text);
      }
      database->execute("INSERT INTO schema_migrations (version, applied_at) VALUES (" + std::to_string(version + 1) +
                        ", 0)");
    }
    database->execute(
        "INSERT INTO batches (kind, sender, received_at, frame_count) VALUES ('known-bad', '192.0.2.7', 0, 0)");
  }
  void TearDown() override { store.reset(); }

  // Frames of `label` from `mac`, `count` of them `step` seconds apart from `first`.
  void held(const std::string& mac, const std::string& label, int64_t first, int count, int64_t step) {
    std::string rows;
    for (int i = 0; i < count; ++i) {
      const std::string at = std::to_string(first + i * step);
      rows += std::string(rows.empty() ? "" : ", ") + "(1, 'known-bad', 3814, '" + mac + "', '" + label + "', " +
              (database->postgres() ? "'\\x0102'" : "x'0102'") + ", " + at + ", 0, " + at + ", '', '192.0.2.7')";
    }
    database->execute(
        "INSERT INTO frames (batch_id, kind, exchange_id, source_mac, label, frame, captured_at, captured_nanos,"
        " received_at, interface_addresses, sender) VALUES " +
        rows);
  }
  void upgrade() {
    Result<std::unique_ptr<Store>> opened = openStore(database->location());
    ASSERT_TRUE(opened) << opened.error().message;
    store = std::move(*opened);
    Result<void> migrated = store->migrate();
    ASSERT_TRUE(migrated) << migrated.error().message;
    NotificationRouting routing;
    routing.nocMail = "noc@ix.example";
    routing.memberContacts = [](int64_t) { return std::vector<std::string>{"noc@member.example"}; };
    store->setNotificationRouting(routing);
  }
  // Steps of 100 frames until finished; how many steps.
  int rebuild(int64_t now) {
    const RebuildMemberOf memberOf = [](int64_t, const std::string& mac) -> std::optional<RebuildMember> {
      if (mac == memberMAC) return RebuildMember{64500, "Example Networks"};
      return std::nullopt;
    };
    for (int steps = 1; steps < 100; ++steps) {
      Result<RebuildProgress> step = store->rebuildIncidentsStep(memberOf, 100, now);
      EXPECT_TRUE(step) << step.error().message;
      if (!step || step->finished) return steps;
    }
    return -1;
  }
  std::map<std::string, Incident> incidents() {
    Result<std::vector<Incident>> found = store->incidents({});
    EXPECT_TRUE(found) << found.error().message;
    std::map<std::string, Incident> out;
    if (found)
      for (const Incident& incident : *found) out[incident.subject + " " + incident.label] = incident;
    return out;
  }
  std::vector<std::string> events(int64_t id) {
    Result<std::optional<IncidentDetail>> found = store->incident(id);
    EXPECT_TRUE(found && *found);
    std::vector<std::string> out;
    if (found && *found)
      for (const IncidentEvent& e : (*found)->events) out.push_back(e.event + "@" + std::to_string(e.at));
    return out;
  }

  std::unique_ptr<TestDatabase> database;
  std::unique_ptr<Store> store;
};

INSTANTIATE_TEST_SUITE_P(Backends, IncidentRebuildTest, ::testing::ValuesIn(kBackends),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST_P(IncidentRebuildTest, TheFramesHeldBecomeTheIncidentsLiveReportsWouldHaveMade) {
  const int64_t now = day0 + 10 * day;
  // 700 LLDP frames of the last 80 minutes from a member's router (posted
  // a few at a time, so their ids run across the steps); a stray MAC's STP
  // three days ago and again an hour ago; OSPF from a MAC five days ago.
  held(memberMAC, "LLDP", now - 80 * minute, 700, 6);
  held(strayMAC, "STP", now - 3 * day, 10, 60);
  held(strayMAC, "STP", now - hour, 5, 60);
  held(goneMAC, "OSPF", now - 5 * day, 3, 60);
  upgrade();
  EXPECT_EQ(rebuild(now), 8);  // 718 frames in steps of 100

  std::map<std::string, Incident> all = incidents();
  ASSERT_EQ(all.size(), 3u);
  const Incident& lldp = all["AS64500 LLDP"];
  EXPECT_EQ(lldp.state, IncidentState::Open);
  EXPECT_EQ(lldp.opened, now - 80 * minute);
  EXPECT_EQ(lldp.lastSeen, now - 80 * minute + 699 * 6);
  EXPECT_EQ(lldp.frames, 700);
  EXPECT_EQ(lldp.memberName, "Example Networks");
  EXPECT_EQ(events(lldp.id), std::vector<std::string>{"opened@" + std::to_string(now - 80 * minute)});

  // Quiet for a day, resolved then; back within the reopen week.
  const Incident& stp = all[std::string(strayMAC) + " STP"];
  EXPECT_EQ(stp.state, IncidentState::Open);
  EXPECT_EQ(stp.reopenCount, 1);
  EXPECT_EQ(stp.frames, 15);
  EXPECT_EQ(events(stp.id), (std::vector<std::string>{"opened@" + std::to_string(now - 3 * day),
                                                      "resolved@" + std::to_string(now - 3 * day + 9 * 60 + day),
                                                      "reopened@" + std::to_string(now - hour)}));
  const Incident& ospf = all[std::string(goneMAC) + " OSPF"];
  EXPECT_EQ(ospf.state, IncidentState::Resolved);
  EXPECT_EQ(ospf.resolved, now - 5 * day + 2 * 60 + day);

  // The past is told to nobody, nor will the sweep tell it.
  EXPECT_EQ(database->count("SELECT COUNT(*) FROM notification_outbox"), 0);
  ASSERT_TRUE(store->resolveQuietIncidents(now + minute));
  ASSERT_TRUE(store->queueMemberNotifications(now + minute));
  EXPECT_EQ(database->count("SELECT COUNT(*) FROM notification_outbox WHERE event <> 'persisting'"), 0);

  // The next report carries on the LLDP incident rather than opening one.
  ReceivedBatch next;
  next.sender = "192.0.2.7";
  next.receivedAt = now + 2 * minute;
  next.frames = {memberFrame(memberMAC, "LLDP", now + minute, 64500)};
  ASSERT_TRUE(store->storeBatch(next));
  all = incidents();
  EXPECT_EQ(all.size(), 3u);
  EXPECT_EQ(all["AS64500 LLDP"].frames, 701);
  EXPECT_EQ(all["AS64500 LLDP"].opened, now - 80 * minute);

  // Done once: a restart builds nothing again.
  store.reset();
  upgrade();
  EXPECT_EQ(rebuild(now), 1);
  EXPECT_EQ(incidents()["AS64500 LLDP"].frames, 701);
}

// A report that comes before the building reaches its past opened the
// incident then; the past moves its opening back to when it began.
TEST_P(IncidentRebuildTest, AReportWhileBuildingKeepsTheIncidentItsPastOpened) {
  const int64_t now = day0 + 10 * day;
  held(memberMAC, "LLDP", now - 80 * minute, 700, 6);
  upgrade();
  ReceivedBatch live;
  live.sender = "192.0.2.7";
  live.receivedAt = now + minute;
  live.frames = {memberFrame(memberMAC, "LLDP", now, 64500)};
  ASSERT_TRUE(store->storeBatch(live));
  EXPECT_EQ(rebuild(now), 8);
  std::map<std::string, Incident> all = incidents();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all["AS64500 LLDP"].opened, now - 80 * minute);
  EXPECT_EQ(all["AS64500 LLDP"].frames, 701);
  EXPECT_EQ(all["AS64500 LLDP"].state, IncidentState::Open);
}

TEST_P(IncidentRebuildTest, ADatabaseWithIncidentsOrWithoutFramesHasNoneToBuild) {
  upgrade();
  EXPECT_EQ(database->count("SELECT COUNT(*) FROM incident_rebuild"), 0);
  ASSERT_TRUE(store->storeBatch([] {
    ReceivedBatch batch;
    batch.sender = "192.0.2.7";
    batch.receivedAt = day0 + minute;
    batch.frames = {memberFrame(memberMAC, "LLDP", day0, 64500)};
    return batch;
  }()));
  EXPECT_EQ(rebuild(day0 + hour), 1);
  EXPECT_EQ(incidents()["AS64500 LLDP"].frames, 1);
  // The sweep works as ever: the incident resolves after its quiet day.
  Result<int64_t> swept = store->resolveQuietIncidents(day0 + 2 * day);
  ASSERT_TRUE(swept) << swept.error().message;
  EXPECT_EQ(*swept, 1);
}

}  // namespace
}  // namespace ixsentry::receiver
