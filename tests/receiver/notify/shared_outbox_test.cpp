// Receivers sharing one database: two stores on it (as two receivers have)
// never lease the same outbox row, a mailbox leased to one is not offered
// to the other until the lease ends, and on PostgreSQL the sweep, the
// member notices and retention skip their round while another receiver
// holds its turn.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "receiver/notify/notify_test_support.h"
#include "receiver/store/sql_store.h"

namespace ixsentry::receiver {
namespace {

using namespace testing;

class SharedOutboxTest : public NotifyFixture {
 protected:
  std::unique_ptr<Store> secondStore() {
    Result<std::unique_ptr<Store>> opened = openStore(database->location());
    EXPECT_TRUE(opened) << opened.error().message;
    if (!opened) return nullptr;
    EXPECT_TRUE((*opened)->migrate());
    return std::move(*opened);
  }
  // Incidents on `count` MACs, each written with the rows `routing` gives.
  void incidents(int count) {
    std::vector<ReceivedFrame> frames;
    for (int i = 0; i < count; ++i) {
      frames.push_back(memberFrame("02:00:5e:10:00:" + std::to_string(10 + i), "OSPF", day0, std::nullopt));
    }
    ASSERT_TRUE(put(frames));
  }
};

INSTANTIATE_TEST_SUITE_P(Backends, SharedOutboxTest, ::testing::ValuesIn(kBackends),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// Picks the oldest row offered, as a sender sending one at a time does.
DeliveryChoice oldest(const std::vector<OutboxEntry>& due, const std::vector<SentMail>&) {
  return {{due.front().id}, {}};
}

TEST_P(SharedOutboxTest, TwoSendersClaimingAtOnceDeliverEveryRowOnce) {
  NotificationRouting routing;
  routing.nocMail = "noc@ix.example";
  routing.webhooks = {"a.example#1", "b.example#2", "c.example#3"};
  store->setNotificationRouting(routing);
  incidents(6);
  const int64_t rows = database->count("SELECT COUNT(*) FROM notification_outbox");
  ASSERT_EQ(rows, 24);

  std::unique_ptr<Store> other = secondStore();
  ASSERT_TRUE(other);
  std::mutex mutex;
  std::map<int64_t, int> claims;
  const auto send = [&](Store& sender, const std::string& owner) {
    for (int round = 0; round < 5000; ++round) {
      Result<std::vector<OutboxEntry>> claimed =
          sender.claimDelivery({owner, day0 + hour, day0 + 2 * hour}, 100, oldest);
      ASSERT_TRUE(claimed) << claimed.error().message;
      if (claimed->empty()) {
        // The other may still hold a mailbox; once it let go, nothing is
        // left.
        if (database->count("SELECT COUNT(*) FROM notification_outbox WHERE state = 'pending'") == 0) return;
        std::this_thread::yield();
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        for (const OutboxEntry& row : *claimed) ++claims[row.id];
      }
      std::vector<int64_t> ids;
      for (const OutboxEntry& row : *claimed) ids.push_back(row.id);
      ASSERT_TRUE(sender.markDelivered(ids, day0 + hour));
    }
  };
  std::thread first(send, std::ref(*store), "a:1");
  std::thread second(send, std::ref(*other), "b:1");
  first.join();
  second.join();

  EXPECT_EQ(static_cast<int64_t>(claims.size()), rows);
  for (const auto& [id, times] : claims) EXPECT_EQ(times, 1) << "row " << id;
  EXPECT_EQ(database->count("SELECT COUNT(*) FROM notification_outbox WHERE state = 'sent'"), rows);
}

TEST_P(SharedOutboxTest, ALeasedMailboxWaitsForItsLeaseAndCountsAsAMailUnderWay) {
  NotificationRouting routing;
  routing.nocMail = "noc@ix.example";
  routing.webhooks = {"a.example#1"};
  store->setNotificationRouting(routing);
  incidents(2);  // two NOC mails, two posts
  std::unique_ptr<Store> other = secondStore();
  ASSERT_TRUE(other);
  const int64_t t = day0 + hour;

  const auto mailOnly = [](const std::vector<OutboxEntry>& due, const std::vector<SentMail>&) {
    for (const OutboxEntry& row : due) {
      if (row.channel == notification::mail) return DeliveryChoice{{row.id}, {}};
    }
    return DeliveryChoice{};
  };
  Result<std::vector<OutboxEntry>> leased = store->claimDelivery({"a:1", t, t + 60}, 100, mailOnly);
  ASSERT_TRUE(leased && leased->size() == 1);
  const int64_t mail = leased->front().id;

  // While the lease lasts the other sender is offered the posts only, and
  // counts the mail under way against the hourly caps.
  std::vector<OutboxEntry> offered;
  std::vector<SentMail> counted;
  const auto look = [&](const std::vector<OutboxEntry>& due, const std::vector<SentMail>& mails) {
    offered = due;
    counted = mails;
    return DeliveryChoice{};
  };
  ASSERT_TRUE(other->claimDelivery({"b:1", t + 59, t + 119}, 100, look));
  ASSERT_EQ(offered.size(), 2u);
  for (const OutboxEntry& row : offered) EXPECT_EQ(row.channel, notification::webhook);
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(counted[0].audience, notification::noc);

  // Past its end, the other takes the mail over; the first sender's late
  // failure leaves it to the new owner, which delivers it.
  leased = other->claimDelivery({"b:1", t + 60, t + 120}, 100, mailOnly);
  ASSERT_TRUE(leased && leased->size() == 1);
  EXPECT_EQ(leased->front().id, mail);
  ASSERT_TRUE(store->markAttemptFailed({mail}, "a:1", {t + 120, "timed out", false}));
  ASSERT_TRUE(other->markDelivered({mail}, t + 61));
  EXPECT_EQ(database->count("SELECT attempts FROM notification_outbox WHERE id = " + std::to_string(mail)), 0);
  EXPECT_EQ(database->count("SELECT COUNT(*) FROM notification_outbox WHERE state = 'sent'"), 1);

  // A sender started again under its old name takes its own rows back at
  // once, though their lease has not ended.
  leased = other->claimDelivery({"b:1", t + 62, t + 122}, 100, mailOnly);
  ASSERT_TRUE(leased && leased->size() == 1);
  const int64_t second = leased->front().id;
  std::unique_ptr<Store> restarted = secondStore();
  ASSERT_TRUE(restarted);
  leased = restarted->claimDelivery({"b:1", t + 63, t + 123}, 100, mailOnly);
  ASSERT_TRUE(leased && leased->size() == 1);
  EXPECT_EQ(leased->front().id, second);
  leased = store->claimDelivery({"a:1", t + 64, t + 124}, 100, mailOnly);
  ASSERT_TRUE(leased);
  EXPECT_TRUE(leased->empty());
}

#ifdef IXSENTRY_TEST_POSTGRESQL
// A session of another receiver holding a job's turn.
class HeldTurn {
 public:
  HeldTurn(const std::string& location, SharedJob job)
      : connection_(PQconnectdb(location.c_str())), number_(std::to_string(sharedJobLock(job))) {
    run("SELECT pg_advisory_lock(" + number_ + ", hashtext(current_schema()))");
  }
  ~HeldTurn() { PQfinish(connection_); }
  HeldTurn(const HeldTurn&) = delete;
  HeldTurn& operator=(const HeldTurn&) = delete;
  void release() { run("SELECT pg_advisory_unlock(" + number_ + ", hashtext(current_schema()))"); }

 private:
  void run(const std::string& text) {
    PGresult* result = PQexec(connection_, text.c_str());
    const bool ok = PQresultStatus(result) == PGRES_TUPLES_OK;
    PQclear(result);
    if (!ok) throw std::runtime_error(text + ": " + PQerrorMessage(connection_));
  }
  PGconn* connection_;
  std::string number_;
};

TEST_P(SharedOutboxTest, SingleRunnerJobsSkipTheirRoundWhileAnotherReceiverHoldsTheTurn) {
  if (!database->postgres()) GTEST_SKIP() << "one receiver per SQLite file";
  store->setIncidentPolicy({day, 7 * day});
  NotificationRouting routing;
  routing.memberContacts = [](int64_t) { return std::vector<std::string>{"noc@member.example"}; };
  store->setNotificationRouting(routing);
  ASSERT_TRUE(put({memberFrame("02:00:5e:10:00:01", "OSPF", day0, 64500)}));

  struct Case {
    const char* name;
    SharedJob job;
    std::function<Result<int64_t>()> run;
    const char* changed;  // what the round changes, counted
  };
  const std::vector<Case> cases = {
      {"member notices", SharedJob::memberNotices, [&] { return store->queueMemberNotifications(day0 + hour); },
       "SELECT COUNT(*) FROM notification_outbox WHERE audience = 'member'"},
      {"incident sweep", SharedJob::incidentSweep, [&] { return store->resolveQuietIncidents(day0 + 3 * day); },
       "SELECT COUNT(*) FROM incidents WHERE state = 'resolved'"},
      {"retention", SharedJob::retention, [&] { return store->pruneHistory(day0 + 30 * day); },
       "SELECT COUNT(*) FROM hourly_history"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = database->count(c.changed);
    HeldTurn other(database->location(), c.job);
    Result<int64_t> skipped = c.run();
    ASSERT_TRUE(skipped) << skipped.error().message;
    EXPECT_EQ(*skipped, 0);
    EXPECT_EQ(database->count(c.changed), before);
    other.release();
    Result<int64_t> ran = c.run();
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_GT(*ran, 0);
    EXPECT_NE(database->count(c.changed), before);
  }
}
#endif

}  // namespace
}  // namespace ixsentry::receiver
