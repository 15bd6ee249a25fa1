// What operators change in what is sent, in SQLite and PostgreSQL: an
// acknowledgement holds back the member's reminders (never the first
// notice) until the incident changes state; acknowledgements and notes reach
// the NOC's webhooks; a silence keeps every notification of the incidents
// it matches from being written while it holds, and nothing of it is sent
// afterwards.
#include <gtest/gtest.h>

#include <map>

#include "receiver/notify/notify_test_support.h"

namespace ixsentry::receiver {
namespace {

using namespace testing;

constexpr const char* macA = "02:00:5e:10:00:01";
constexpr const char* macB = "02:00:5e:10:00:02";

std::vector<std::string> events(const std::vector<OutboxEntry>& rows) {
  std::vector<std::string> out;
  for (const OutboxEntry& row : rows) out.push_back(row.event + "/" + row.audience + "/" + row.channel);
  return out;
}

class OperatorNotificationsTest : public NotifyFixture {
 protected:
  void route(bool member) {
    NotificationRouting routing;
    routing.nocMail = "noc@ix.example";
    routing.webhooks = {"hooks.example#0123456789abcdef"};
    if (member) routing.memberContacts = [](int64_t) { return std::vector<std::string>{"noc@member.example"}; };
    routing.memberNotifyAfter = 30 * minute;
    routing.memberRenotify = 2 * day;
    store->setNotificationRouting(routing);
  }
  int64_t queued(int64_t now) {
    Result<int64_t> rows = store->queueMemberNotifications(now);
    EXPECT_TRUE(rows) << rows.error().message;
    return rows.value_or(-1);
  }
  Silence silence(int64_t starts, int64_t ends) {
    Silence made;
    made.starts = starts;
    made.ends = ends;
    made.reason = "known, member is fixing it";
    made.author = "alice";
    made.created = starts;
    return made;
  }
};

INSTANTIATE_TEST_SUITE_P(Backends, OperatorNotificationsTest, ::testing::ValuesIn(kBackends),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST_P(OperatorNotificationsTest, AnAcknowledgementStopsRemindersUntilTheIncidentChangesState) {
  store->setIncidentPolicy({3 * day, 7 * day});
  route(true);
  ASSERT_TRUE(put({memberFrame(macA, "OSPF", day0, 64500)}));
  const int64_t id = incidentOf("OSPF");
  // Acknowledged before the member was told: the first notice still goes.
  ASSERT_TRUE(store->addRemark(id, remark::acknowledged, "alice", "", day0 + 5 * minute));
  EXPECT_EQ(queued(day0 + 30 * minute), 1);
  // Frames go on; past the renotify period no reminder follows.
  ASSERT_TRUE(put({memberFrame(macA, "OSPF", day0 + 2 * day, 64500)}));
  EXPECT_EQ(queued(day0 + 2 * day + 31 * minute), 0);
  // It resolves and reopens: the acknowledgement was of the old stretch.
  ASSERT_TRUE(store->resolveQuietIncidents(day0 + 6 * day));
  ASSERT_TRUE(put({memberFrame(macA, "OSPF", day0 + 7 * day, 64500)}));
  EXPECT_EQ(queued(day0 + 7 * day + 31 * minute), 1);
  Result<std::optional<IncidentDetail>> detail = store->incident(id);
  ASSERT_TRUE(detail && *detail);
  EXPECT_FALSE((*detail)->acknowledged);
  // Unacknowledged, the reminder is due after the renotify period.
  EXPECT_EQ(queued(day0 + 9 * day + hour), 1);
}

TEST_P(OperatorNotificationsTest, AcknowledgementsAndNotesReachTheNOCWebhookAndTheIncident) {
  route(false);
  ASSERT_TRUE(put({memberFrame(macA, "OSPF", day0, 64500)}));
  const int64_t id = incidentOf("OSPF");
  ASSERT_TRUE(store->addRemark(id, remark::acknowledged, "alice", "", day0 + hour));
  ASSERT_TRUE(store->addRemark(id, remark::note, "bob", "member says: <fixed> tomorrow", day0 + 2 * hour));
  Result<bool> missing = store->addRemark(id + 100, remark::note, "bob", "nowhere", day0 + 2 * hour);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  EXPECT_EQ(events(outbox(id)), (std::vector<std::string>{"opened/noc/mail", "opened/noc/webhook",
                                                          "acknowledged/noc/webhook", "note/noc/webhook"}));
  Result<std::optional<IncidentDetail>> detail = store->incident(id);
  ASSERT_TRUE(detail && *detail);
  ASSERT_TRUE((*detail)->acknowledged);
  EXPECT_EQ((*detail)->acknowledged->author, "alice");
  EXPECT_EQ((*detail)->acknowledged->at, day0 + hour);
  ASSERT_EQ((*detail)->events.size(), 3u);
  EXPECT_EQ((*detail)->events[2].event, "note");
  EXPECT_EQ((*detail)->events[2].author, "bob");
  EXPECT_EQ((*detail)->events[2].text, "member says: <fixed> tomorrow");
}

TEST_P(OperatorNotificationsTest, ASilenceHoldsBackEveryNotificationOfWhatItMatchesWhileItHolds) {
  store->setIncidentPolicy({hour, 7 * day});
  route(true);
  // By MAC, on an incident about a member: its MAC is known as it opens.
  Silence byMAC = silence(day0 - hour, day0 + 3 * hour);
  byMAC.sourceMAC = macA;
  Result<int64_t> added = store->addSilence(byMAC);
  ASSERT_TRUE(added) << added.error().message;
  Silence otherLabel = silence(day0 - hour, day0 + 30 * day);
  otherLabel.exchangeId = 3814;
  otherLabel.label = "STP";
  ASSERT_TRUE(store->addSilence(otherLabel));

  ASSERT_TRUE(put({memberFrame(macA, "OSPF", day0, 64500), memberFrame(macB, "ARP", day0, 64501)}));
  const int64_t silenced = incidentOf("OSPF");
  const int64_t heard = incidentOf("ARP");
  EXPECT_EQ(queued(day0 + 31 * minute), 1);  // the ARP one's member only
  ASSERT_TRUE(store->addRemark(silenced, remark::note, "alice", "quiet", day0 + hour));
  ASSERT_TRUE(store->resolveQuietIncidents(day0 + 2 * hour));
  EXPECT_EQ(events(outbox(silenced)), std::vector<std::string>{});
  EXPECT_EQ(events(outbox(heard)),
            (std::vector<std::string>{"opened/noc/mail", "opened/noc/webhook", "persisting/member/mail",
                                      "resolved/noc/mail", "resolved/noc/webhook", "resolved/member/mail"}));
  Result<std::vector<Silence>> holding = store->silencesOf(silenced, day0 + hour);
  ASSERT_TRUE(holding);
  ASSERT_EQ(holding->size(), 1u);
  EXPECT_EQ(holding->front().id, *added);

  // Past its end the silence no longer holds: the reopening is told, the
  // opening and resolution that fell inside it never are.
  ASSERT_TRUE(put({memberFrame(macA, "OSPF", day0 + 4 * hour, 64500)}));
  EXPECT_EQ(events(outbox(silenced)), (std::vector<std::string>{"reopened/noc/mail", "reopened/noc/webhook"}));
  holding = store->silencesOf(silenced, day0 + 4 * hour);
  ASSERT_TRUE(holding);
  EXPECT_TRUE(holding->empty());
}

TEST_P(OperatorNotificationsTest, AnEndedSilenceStopsHoldingAndIsListedAsExpired) {
  route(false);
  Silence byLabel = silence(day0, day0 + 30 * day);
  byLabel.label = "OSPF";
  Result<int64_t> id = store->addSilence(byLabel);
  ASSERT_TRUE(id);
  Silence later = silence(day0 + 10 * day, day0 + 11 * day);
  later.asn = 64500;
  ASSERT_TRUE(store->addSilence(later));

  Result<bool> ended = store->endSilence(*id, "bob", day0 + hour);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  ended = store->endSilence(*id, "carol", day0 + 2 * hour);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended);  // once only

  ASSERT_TRUE(put({memberFrame(macA, "OSPF", day0 + 2 * hour, 64500)}));
  EXPECT_EQ(events(outbox(incidentOf("OSPF"))), (std::vector<std::string>{"opened/noc/mail", "opened/noc/webhook"}));

  Result<std::vector<Silence>> listed = store->silences(day0 + 3 * hour, 10);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_STREQ(silenceStateAt((*listed)[0], day0 + 3 * hour), "pending");
  EXPECT_EQ((*listed)[1].id, *id);
  EXPECT_STREQ(silenceStateAt((*listed)[1], day0 + 3 * hour), "expired");
  EXPECT_EQ((*listed)[1].endedBy, "bob");
  EXPECT_EQ((*listed)[1].ends, day0 + hour);
}

}  // namespace
}  // namespace ixsentry::receiver

namespace ixsentry::receiver {
namespace {

using namespace testing;

// The incident list carries the incident page's marks: who acknowledged
// the current stretch (the latest, until the incident changes state), and
// whether a silence holds it at the listing's time.
TEST_P(OperatorNotificationsTest, TheListMarksAcknowledgedAndSilencedIncidents) {
  store->setIncidentPolicy({3 * day, 7 * day});
  route(false);
  ASSERT_TRUE(put({memberFrame(macA, "OSPF", day0, 64500), memberFrame(macB, "STP", day0, 64501)}));
  const int64_t ospf = incidentOf("OSPF");
  const int64_t stp = incidentOf("STP");
  ASSERT_TRUE(store->addRemark(ospf, remark::acknowledged, "alice", "", day0 + hour));
  ASSERT_TRUE(store->addRemark(ospf, remark::acknowledged, "bob", "", day0 + 2 * hour));
  ASSERT_TRUE(store->addRemark(stp, remark::note, "carol", "asked", day0 + hour));
  Silence bySTP = silence(day0 + hour, day0 + 3 * hour);
  bySTP.label = "STP";
  ASSERT_TRUE(store->addSilence(bySTP));
  const auto marks = [&](int64_t now) {
    IncidentFilter filter;
    filter.marksAt = now;
    Result<std::vector<Incident>> listed = store->incidents(filter);
    EXPECT_TRUE(listed) << listed.error().message;
    std::map<int64_t, std::pair<std::string, bool>> found;
    for (const Incident& incident : listed.value_or(std::vector<Incident>{})) {
      found[incident.id] = {incident.acknowledgedBy.value_or("-"), incident.silenced};
    }
    return found;
  };
  auto at = marks(day0 + 2 * hour);
  EXPECT_EQ(at[ospf], std::pair(std::string("bob"), false));
  EXPECT_EQ(at[stp], std::pair(std::string("-"), true));
  // The silence over, the incidents resolved: no mark is left.
  ASSERT_TRUE(store->resolveQuietIncidents(day0 + 4 * day));
  at = marks(day0 + 4 * day);
  EXPECT_EQ(at[ospf], std::pair(std::string("-"), false));
  EXPECT_EQ(at[stp], std::pair(std::string("-"), false));
}

// Silences that ended are kept for the record until the history's days are
// past, then retention deletes them a week at a time; those still to end
// stay whatever their start.
TEST_P(OperatorNotificationsTest, RetentionPrunesSilencesEndedBeforeTheHistoryCutOffInSteps) {
  for (int64_t ended = 0; ended < 30; ++ended) ASSERT_TRUE(store->addSilence(silence(day0, day0 + ended * day + 1)));
  ASSERT_TRUE(store->addSilence(silence(day0, day0 + 400 * day)));
  const int64_t cutOff = day0 + 20 * day;
  Result<PruneProgress> step = store->pruneHistoryStep(cutOff);
  ASSERT_TRUE(step) << step.error().message;
  EXPECT_FALSE(step->finished);
  EXPECT_EQ(database->count("SELECT COUNT(*) FROM silences"), 31 - 7);
  for (int steps = 0; steps < 10 && step && !step->finished; ++steps) step = store->pruneHistoryStep(cutOff);
  ASSERT_TRUE(step && step->finished);
  // Ended at day0 + 20 d + 1 s and later, and the one still running.
  EXPECT_EQ(database->count("SELECT COUNT(*) FROM silences"), 11);
  EXPECT_EQ(database->count("SELECT MIN(ends_at) FROM silences"), cutOff + 1);
}

// Sessions ended on one receiver are refused by every receiver of the
// database until they would have expired; then the next sign-out forgets
// them.
TEST_P(OperatorNotificationsTest, EndedSessionsAreKeptUntilTheyWouldHaveExpired) {
  const std::string first(32, 'a');
  const std::string second(32, 'b');
  ASSERT_TRUE(store->endSession(first, day0 + hour, day0));
  // Ended on two receivers at once, it stays ended.
  ASSERT_TRUE(store->endSession(first, day0 + hour, day0 + 1));
  Result<bool> ended = store->sessionEnded(first);
  ASSERT_TRUE(ended) << ended.error().message;
  EXPECT_TRUE(*ended);
  EXPECT_FALSE(store->sessionEnded(second).value_or(true));
  ASSERT_TRUE(store->endSession(second, day0 + 3 * hour, day0 + 2 * hour));
  EXPECT_FALSE(store->sessionEnded(first).value_or(true));
  EXPECT_TRUE(store->sessionEnded(second).value_or(false));
  EXPECT_EQ(database->count("SELECT COUNT(*) FROM ended_sessions"), 1);
}

}  // namespace
}  // namespace ixsentry::receiver
