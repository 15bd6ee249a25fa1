// The outbox as the store writes it, in SQLite and PostgreSQL: the NOC's
// rows with every change of state, in the event's own transaction; the
// member's notice only once an incident lasted the notify period, again
// after the renotify period, once more when it resolves; and a member
// without a contact kept as such.
#include <gtest/gtest.h>

#include "receiver/notify/notify_test_support.h"

namespace ixsentry::receiver {
namespace {

using namespace testing;

constexpr const char* macA = "02:00:5e:10:00:01";
constexpr const char* macB = "02:00:5e:10:00:02";

// "event/audience/channel/recipient/state" per row, oldest first.
std::vector<std::string> described(const std::vector<OutboxEntry>& rows) {
  std::vector<std::string> out;
  for (const OutboxEntry& row : rows) {
    out.push_back(row.event + "/" + row.audience + "/" + row.channel + "/" + row.recipient + "/" + row.state);
  }
  return out;
}

class NotificationStoreTest : public NotifyFixture {};

INSTANTIATE_TEST_SUITE_P(Backends, NotificationStoreTest, ::testing::ValuesIn(kBackends),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST_P(NotificationStoreTest, TheNOCHearsOfEveryChangeOfStateByMailAndWebhook) {
  store->setIncidentPolicy({hour, day});
  NotificationRouting routing;
  routing.nocMail = "noc@ix.example,oncall@ix.example";
  routing.webhooks = {"hooks.example#0123456789abcdef"};
  store->setNotificationRouting(routing);

  ASSERT_TRUE(put({memberFrame(macA, "OSPF", day0, 64500)}));
  const int64_t id = incidentOf("OSPF");
  // Quiet for the hour: the sweep resolves it; a frame within the day
  // reopens it.
  ASSERT_TRUE(store->resolveQuietIncidents(day0 + 2 * hour));
  ASSERT_TRUE(put({memberFrame(macA, "OSPF", day0 + 3 * hour, 64500)}));

  const std::vector<OutboxEntry> rows = outbox(id);
  const std::string mail = "/noc/mail/noc@ix.example,oncall@ix.example/pending";
  const std::string hook = "/noc/webhook/hooks.example#0123456789abcdef/pending";
  EXPECT_EQ(described(rows), (std::vector<std::string>{"opened" + mail, "opened" + hook, "resolved" + mail,
                                                       "resolved" + hook, "reopened" + mail, "reopened" + hook}));
  // Each row is due as it is written, and knows when the event was.
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0].eventAt, day0);
  EXPECT_EQ(rows[0].createdAt, day0 + minute);
  EXPECT_EQ(rows[2].eventAt, day0 + hour);
  EXPECT_EQ(rows[2].createdAt, day0 + 2 * hour);
  Result<std::vector<OutboxEntry>> due = store->dueNotifications(day0 + 2 * hour, 100);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->size(), 4u);  // not yet the reopening's
}

TEST_P(NotificationStoreTest, AnEventWhoseNotificationCannotBeWrittenIsNotKeptEither) {
  NotificationRouting routing;
  routing.nocMail = "noc@ix.example";
  store->setNotificationRouting(routing);
  if (database->postgres()) {
    database->execute(
        "CREATE OR REPLACE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$"
        " LANGUAGE plpgsql");
    database->execute(
        "CREATE TRIGGER refuse AFTER INSERT ON notification_outbox FOR EACH ROW EXECUTE FUNCTION refuse()");
  } else {
    database->execute(
        "CREATE TRIGGER refuse AFTER INSERT ON notification_outbox BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  EXPECT_FALSE(put({memberFrame(macA, "OSPF", day0, 64500)}));
  EXPECT_EQ(database->count("SELECT COUNT(*) FROM incidents"), 0);
  EXPECT_EQ(database->count("SELECT COUNT(*) FROM incident_events"), 0);
  EXPECT_EQ(database->count("SELECT COUNT(*) FROM frames"), 0);
}

TEST_P(NotificationStoreTest, AMemberHearsOnlyOfWhatPersistsAndOnceWhenItResolves) {
  store->setIncidentPolicy({day, 7 * day});
  NotificationRouting routing;
  routing.memberContacts = [](int64_t asn) {
    return asn == 64500 ? std::vector<std::string>{"noc@member.example", "peering@member.example"}
                        : std::vector<std::string>{};
  };
  routing.memberNotifyAfter = 30 * minute;
  routing.memberRenotify = 2 * day;
  store->setNotificationRouting(routing);
  const auto queued = [this](int64_t now) {
    Result<int64_t> rows = store->queueMemberNotifications(now);
    EXPECT_TRUE(rows) << rows.error().message;
    return rows.value_or(-1);
  };

  // AS64500 sends OSPF every ten minutes; AS64501, which has no contact,
  // STP alike.
  for (int64_t t = day0; t <= day0 + 20 * minute; t += 10 * minute) {
    ASSERT_TRUE(put({memberFrame(macA, "OSPF", t, 64500), memberFrame(macB, "STP", t, 64501, "No Contact Ltd")}));
  }
  EXPECT_EQ(queued(day0 + 29 * minute), 0);
  EXPECT_EQ(queued(day0 + 30 * minute), 2);
  EXPECT_EQ(queued(day0 + 31 * minute), 0);
  const int64_t ospf = incidentOf("OSPF");
  const int64_t stp = incidentOf("STP");
  EXPECT_EQ(described(outbox(ospf)),
            std::vector<std::string>{"persisting/member/mail/noc@member.example,peering@member.example/pending"});
  EXPECT_EQ(described(outbox(stp)), std::vector<std::string>{"persisting/member/mail//no-contact"});
  ASSERT_EQ(outbox(ospf).front().memberAsn, 64500);

  // Still open (a frame a day keeps it so): told again once the renotify
  // period passed, not before.
  for (int64_t t : {day0 + 20 * hour, day0 + 40 * hour}) {
    ASSERT_TRUE(put({memberFrame(macA, "OSPF", t, 64500), memberFrame(macB, "STP", t, 64501)}));
  }
  EXPECT_EQ(queued(day0 + 2 * day + 29 * minute), 0);
  EXPECT_EQ(queued(day0 + 2 * day + 30 * minute), 2);
  EXPECT_EQ(outbox(ospf).size(), 2u);

  // Quiet for a day after its last frame: resolved, and the member that was
  // told hears so at the addresses it was told at; the one without a
  // contact gets nothing.
  ASSERT_TRUE(store->resolveQuietIncidents(day0 + 4 * day));
  EXPECT_EQ(described(outbox(ospf)).back(), "resolved/member/mail/noc@member.example,peering@member.example/pending");
  EXPECT_EQ(described(outbox(stp)).back(), "persisting/member/mail//no-contact");
  EXPECT_EQ(queued(day0 + 4 * day), 0);

  // Reopened: a new stretch, told of after the notify period even though
  // the last notice is recent.
  const int64_t back = day0 + 4 * day + hour;
  ASSERT_TRUE(put({memberFrame(macA, "OSPF", back, 64500)}));
  EXPECT_EQ(queued(back + 29 * minute), 0);
  EXPECT_EQ(queued(back + 30 * minute), 1);
  EXPECT_EQ(described(outbox(ospf)).back(), "persisting/member/mail/noc@member.example,peering@member.example/pending");
}

TEST_P(NotificationStoreTest, WithoutRoutingNothingIsQueued) {
  ASSERT_TRUE(put({memberFrame(macA, "OSPF", day0, 64500)}));
  ASSERT_TRUE(store->resolveQuietIncidents(day0 + 30 * day));
  EXPECT_EQ(store->queueMemberNotifications(day0 + 30 * day).value_or(-1), 0);
  EXPECT_EQ(database->count("SELECT COUNT(*) FROM notification_outbox"), 0);
}

}  // namespace
}  // namespace ixsentry::receiver
