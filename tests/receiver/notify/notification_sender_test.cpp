// The sender over a real store with its clock and its channels in the
// test's hands: the hourly caps hold mails back and send them later as one
// digest, failures are retried with growing delays and given up after a
// day, a member name cannot add headers or recipients, and a webhook post
// carries a summary and the event.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>

#include "receiver/members/member_directory.h"
#include "receiver/notify/notification_sender.h"
#include "receiver/notify/notify_test_support.h"
#include "receiver/notify/smtp_client.h"

namespace ixsentry::receiver {
namespace {

using namespace testing;

constexpr const char* macA = "02:00:5e:10:00:01";

struct SentMail {
  std::vector<std::string> recipients;
  std::string text;
};

class SenderTest : public NotifyFixture {
 protected:
  std::unique_ptr<NotificationSender> sender(SenderSettings settings = {}) {
    DeliveryChannels channels;
    channels.mailFrom = "sentry@ix.example";
    channels.mail = [this](const std::vector<std::string>& recipients, const std::string& text) -> Result<void> {
      ++mailAttempts;
      if (mailDown) return fail("connection refused");
      if (mailRefused) {
        return std::unexpected(Error{"the server refused the message: 554 5.6.0 Message refused", true});
      }
      mails.push_back({recipients, text});
      return {};
    };
    channels.webhook = [this](const std::string& reference, const std::string& json) -> Result<void> {
      posts.emplace_back(reference, json);
      return {};
    };
    return std::make_unique<NotificationSender>(
        *store, NotificationWriter{*store, &members, plainEvidenceLink("https://sentry.ix.example/")}, channels,
        settings, [this] { return now; });
  }
  int64_t deliver(NotificationSender& sending) {
    Result<int64_t> delivered = sending.deliverDue();
    EXPECT_TRUE(delivered) << delivered.error().message;
    return delivered.value_or(-1);
  }
  std::vector<OutboxEntry> all() {
    std::vector<OutboxEntry> rows;
    for (int64_t id = 1; id <= 20; ++id) {
      for (OutboxEntry& row : outbox(id)) rows.push_back(std::move(row));
    }
    return rows;
  }
  // The header lines unfolded, as a mail reader reads them.
  static std::string headersOf(const std::string& text) {
    std::string headers = text.substr(0, text.find("\r\n\r\n") + 2);
    for (size_t fold; (fold = headers.find("\r\n ")) != std::string::npos;) headers.erase(fold, 2);
    return headers;
  }

  MemberDirectoryHolder members;
  std::vector<SentMail> mails;
  std::vector<std::pair<std::string, std::string>> posts;
  bool mailDown = false;
  bool mailRefused = false;
  int64_t mailAttempts = 0;
  int64_t now = day0;
};

INSTANTIATE_TEST_SUITE_P(Backends, SenderTest, ::testing::ValuesIn(kBackends),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST_P(SenderTest, TheHourlyCapHoldsNOCMailsBackAndSendsThemAsOneDigest) {
  NotificationRouting routing;
  routing.nocMail = "noc@ix.example";
  store->setNotificationRouting(routing);
  std::vector<ReceivedFrame> frames;
  for (const char* label : {"OSPF", "STP", "CDP", "LLDP", "RA"})
    frames.push_back(memberFrame(macA, label, day0, 64500));
  ASSERT_TRUE(put(frames));
  SenderSettings settings;
  settings.mailsPerHour = 3;
  std::unique_ptr<NotificationSender> sending = sender(settings);

  now = day0 + minute;
  EXPECT_EQ(deliver(*sending), 3);
  now += 30 * minute;
  EXPECT_EQ(deliver(*sending), 0);
  ASSERT_EQ(mails.size(), 3u);
  int64_t held = 0;
  for (const OutboxEntry& row : all()) held += row.held && row.state == notification::pending;
  EXPECT_EQ(held, 2);

  // An hour after the first three: the two held back go out in one mail.
  now = day0 + minute + hour;
  EXPECT_EQ(deliver(*sending), 1);
  ASSERT_EQ(mails.size(), 4u);
  const std::string& digest = mails.back().text;
  EXPECT_NE(digest.find("Subject: [ixsentry] 2 incident notifications"), std::string::npos) << digest;
  // Every incident told once, in one of the four mails.
  std::map<std::string, int> told;
  for (const SentMail& mail : mails) {
    for (size_t at = mail.text.find("New incident "); at != std::string::npos;
         at = mail.text.find("New incident ", at + 1)) {
      const size_t colon = mail.text.find(": ", at);
      ++told[mail.text.substr(colon + 2, mail.text.find(' ', colon + 2) - colon - 2)];
    }
  }
  EXPECT_EQ(told, (std::map<std::string, int>{{"CDP", 1}, {"LLDP", 1}, {"OSPF", 1}, {"RA", 1}, {"STP", 1}}));
  EXPECT_EQ(mails.back().recipients, std::vector<std::string>{"noc@ix.example"});
  for (const OutboxEntry& row : all()) EXPECT_EQ(row.state, notification::sent) << row.id;
  EXPECT_EQ(deliver(*sending), 0);
}

TEST_P(SenderTest, AMemberGetsOneMailAnHourAndWhatWaitedInADigest) {
  NotificationRouting routing;
  routing.memberContacts = [](int64_t) { return std::vector<std::string>{"noc@member.example"}; };
  store->setNotificationRouting(routing);
  std::unique_ptr<NotificationSender> sending = sender();
  ASSERT_TRUE(put({memberFrame(macA, "OSPF", day0, 64500)}));
  ASSERT_TRUE(put({memberFrame(macA, "STP", day0 + 20 * minute, 64500)}));

  now = day0 + 30 * minute;
  ASSERT_EQ(store->queueMemberNotifications(now).value_or(-1), 1);
  EXPECT_EQ(deliver(*sending), 1);
  now = day0 + 50 * minute;
  ASSERT_EQ(store->queueMemberNotifications(now).value_or(-1), 1);
  EXPECT_EQ(deliver(*sending), 0);
  now = day0 + 30 * minute + hour - 1;
  EXPECT_EQ(deliver(*sending), 0);
  now += 1;
  EXPECT_EQ(deliver(*sending), 1);

  ASSERT_EQ(mails.size(), 2u);
  EXPECT_NE(headersOf(mails[0].text)
                .find("Subject: [ixsentry] Exchange LAN 3814: OSPF from Example Networks (AS64500) (still "
                      "seen)"),
            std::string::npos)
      << mails[0].text;
  EXPECT_NE(mails[1].text.find("held these notifications back"), std::string::npos) << mails[1].text;
  EXPECT_NE(mails[1].text.find("Incident 2 goes on: STP"), std::string::npos) << mails[1].text;
  EXPECT_EQ(mails[1].text.find("OSPF from"), std::string::npos) << "the first incident was told already";
}

TEST_P(SenderTest, FailuresAreRetriedWithGrowingDelaysUntilADayHasPassed) {
  NotificationRouting routing;
  routing.nocMail = "noc@ix.example";
  store->setNotificationRouting(routing);
  ASSERT_TRUE(put({memberFrame(macA, "OSPF", day0, 64500)}));
  SenderSettings settings;
  settings.firstRetrySeconds = 60;
  std::unique_ptr<NotificationSender> sending = sender(settings);
  mailDown = true;

  now = day0 + minute;
  const int64_t created = now;
  for (int guard = 0; guard < 100; ++guard) {
    const int64_t before = mailAttempts;
    deliver(*sending);
    ASSERT_EQ(mailAttempts, before + 1) << "at " << now - created;
    const OutboxEntry row = outbox(1).front();
    if (row.state == notification::failed) break;
    // Not before its time.
    now = row.nextAttemptAt - 1;
    deliver(*sending);
    ASSERT_EQ(mailAttempts, before + 1);
    now = row.nextAttemptAt;
  }
  const OutboxEntry row = outbox(1).front();
  EXPECT_EQ(row.state, notification::failed);
  EXPECT_EQ(now, created + day) << "the last attempt falls on the day's end";
  EXPECT_EQ(row.lastError, "connection refused");
  EXPECT_EQ(sending->retryDelay(1), 60);
  EXPECT_EQ(sending->retryDelay(2), 120);
  EXPECT_EQ(sending->retryDelay(6), 1920);
  EXPECT_EQ(sending->retryDelay(7), 1920) << "at most 32 times the first";
  Result<std::vector<ChannelCounts>> counts = store->notificationCounts();
  ASSERT_TRUE(counts && counts->size() == 1);
  EXPECT_EQ(counts->front().failed, 1);
  EXPECT_EQ(counts->front().retried, row.attempts - 1);
  EXPECT_EQ(counts->front().sent, 0);
  EXPECT_TRUE(mails.empty());
}

// A message the server refused for good fails at once, with the server's
// words, instead of being refused again for a day.
TEST_P(SenderTest, AMessageTheServerRefusedForGoodFailsAtOnce) {
  NotificationRouting routing;
  routing.nocMail = "noc@ix.example";
  store->setNotificationRouting(routing);
  ASSERT_TRUE(put({memberFrame(macA, "OSPF", day0, 64500)}));
  std::unique_ptr<NotificationSender> sending = sender();
  mailRefused = true;
  now = day0 + minute;
  deliver(*sending);
  const OutboxEntry row = outbox(1).front();
  EXPECT_EQ(row.state, notification::failed);
  EXPECT_EQ(row.attempts, 1);
  EXPECT_EQ(row.lastError, "the server refused the message: 554 5.6.0 Message refused");
  now += day;
  deliver(*sending);
  EXPECT_EQ(mailAttempts, 1);
}

// A member named at great length still gets its mail through: the subject
// has the name cut short and folded, the body has it whole, and no line of
// the message is longer than a mail server takes.
TEST_P(SenderTest, AVeryLongMemberNameKeepsEveryLineWithinWhatServersTake) {
  NotificationRouting routing;
  routing.nocMail = "noc@ix.example";
  store->setNotificationRouting(routing);
  const std::string name = "Long " + std::string(100'000, 'N') + " Networks";
  ASSERT_TRUE(put({memberFrame(macA, "OSPF", day0, 64500, name)}));
  std::unique_ptr<NotificationSender> sending = sender();
  now = day0 + minute;
  EXPECT_EQ(deliver(*sending), 1);
  ASSERT_EQ(mails.size(), 1u);
  const std::string& text = mails[0].text;
  size_t from = 0;
  for (size_t end = text.find("\r\n"); end != std::string::npos; from = end + 2, end = text.find("\r\n", from)) {
    ASSERT_LE(end - from, 998u) << "a line at byte " << from;
  }
  const std::string headers = headersOf(text);
  const size_t subject = headers.find("Subject: ");
  ASSERT_NE(subject, std::string::npos);
  EXPECT_LT(headers.find("\r\n", subject) - subject, 200u) << headers;
  std::string body = text.substr(text.find("\r\n\r\n"));
  for (size_t fold; (fold = body.find("\r\n")) != std::string::npos;) body.erase(fold, 2);
  EXPECT_NE(body.find(name + " (AS64500)"), std::string::npos) << "the body keeps the name whole";
}

TEST_P(SenderTest, AMailAcceptedAfterFailuresIsSentOnce) {
  NotificationRouting routing;
  routing.nocMail = "noc@ix.example";
  store->setNotificationRouting(routing);
  ASSERT_TRUE(put({memberFrame(macA, "OSPF", day0, 64500)}));
  std::unique_ptr<NotificationSender> sending = sender();
  mailDown = true;
  now = day0 + minute;
  for (int attempt = 0; attempt < 3; ++attempt) {
    deliver(*sending);
    now = outbox(1).front().nextAttemptAt;
  }
  mailDown = false;
  EXPECT_EQ(deliver(*sending), 1);
  now += day;
  EXPECT_EQ(deliver(*sending), 0);
  EXPECT_EQ(mails.size(), 1u);
  EXPECT_EQ(outbox(1).front().state, notification::sent);
  EXPECT_EQ(outbox(1).front().attempts, 3);
}

TEST_P(SenderTest, AMemberNameThatBreaksHeadersMakesOneMailToTheRowsRecipientsOnly) {
  NotificationRouting routing;
  routing.nocMail = "noc@ix.example";
  store->setNotificationRouting(routing);
  ASSERT_TRUE(put({memberFrame(macA, "OSPF", day0, 64500, "Evil\r\nBcc: victim@attacker.example\r\nX-Evil: 1")}));
  std::unique_ptr<NotificationSender> sending = sender();
  now = day0 + minute;
  EXPECT_EQ(deliver(*sending), 1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].recipients, std::vector<std::string>{"noc@ix.example"});
  const std::string headers = headersOf(mails[0].text);
  EXPECT_EQ(headers.find("\r\nBcc:"), std::string::npos) << headers;
  EXPECT_EQ(headers.find("\r\nX-Evil:"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Subject: [ixsentry] Exchange LAN 3814: OSPF from Evil  Bcc: victim@attacker.example  X-Evil: "
                         "1 (AS64500) (new incident)\r\n"),
            std::string::npos)
      << headers;
  // Every header line is one of ours.
  size_t from = 0;
  for (size_t end = headers.find("\r\n"); end != std::string::npos; from = end + 2, end = headers.find("\r\n", from)) {
    const std::string line = headers.substr(from, end - from);
    const std::string name = line.substr(0, line.find(':'));
    EXPECT_TRUE(name == "From" || name == "To" || name == "Subject" || name == "Date" || name == "Message-ID" ||
                name == "MIME-Version" || name == "Content-Type" || name == "Content-Transfer-Encoding" ||
                name == "Auto-Submitted")
        << line;
  }
  // And the body holds what an operator needs.
  const std::string& text = mails[0].text;
  EXPECT_EQ(text.find("\nBcc:"), std::string::npos) << "nor a line of the body that looks like one";
  for (const char* part :
       {"Member:        Evil  Bcc: victim@attacker.example  X-Evil: 1 (AS64500)\r\n",
        "MAC:           02:00:5e:10:00:01\r\n", "Seen:          OSPF\r\n", "Frames:        1\r\n", "  IPv4 ",
        "What to change: Remove the peering interface from OSPF", "https://sentry.ix.example/incident?id=1"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
}

TEST_P(SenderTest, AWebhookPostCarriesAOneLineSummaryAndTheEvent) {
  NotificationRouting routing;
  routing.webhooks = {"hooks.example#0123456789abcdef"};
  store->setNotificationRouting(routing);
  ASSERT_TRUE(put({memberFrame(macA, "OSPF", day0, 64500)}));
  std::unique_ptr<NotificationSender> sending = sender();
  now = day0 + minute;
  EXPECT_EQ(deliver(*sending), 1);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].first, "hooks.example#0123456789abcdef");
  const nlohmann::json body = nlohmann::json::parse(posts[0].second);
  const std::string text = body.at("text");
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find("New incident 1: OSPF from Example Networks (AS64500)"), std::string::npos) << text;
  EXPECT_EQ(body.at("event").at("event"), "opened");
  EXPECT_EQ(body.at("event").at("incident"), 1);
  EXPECT_EQ(body.at("event").at("member").at("asn"), 64500);
  EXPECT_EQ(body.at("event").at("macs"), nlohmann::json::array({macA}));
  EXPECT_EQ(body.at("event").at("link"), "https://sentry.ix.example/incident?id=1");
  EXPECT_EQ(outbox(1).front().state, notification::sent);
}

TEST(SmtpClient, AFailureNamesTheServerWithoutItsPassword) {
  // Nothing listens on port 1 of loopback: refused at once.
  const SmtpSettings smtp{"smtp://sentry:s3cret@127.0.0.1:1", "sentry@ix.example", std::chrono::seconds(5), {}, {}};
  Result<void> sent = sendMail(smtp, {"noc@ix.example"}, "Subject: x\r\n\r\nbody\r\n");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message.find("s3cret"), std::string::npos) << sent.error().message;
  EXPECT_NE(sent.error().message.find("smtp://sentry:xxxxx@127.0.0.1:1"), std::string::npos) << sent.error().message;
}

}  // namespace
}  // namespace ixsentry::receiver
