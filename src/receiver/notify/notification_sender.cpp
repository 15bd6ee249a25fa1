#include "receiver/notify/notification_sender.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <tuple>

#include "common/log.h"

namespace ixsentry::receiver {

namespace {

std::vector<int64_t> idsOf(const std::vector<OutboxEntry>& rows) {
  std::vector<int64_t> ids;
  for (const OutboxEntry& row : rows) ids.push_back(row.id);
  return ids;
}

std::vector<int64_t> notYetHeld(const std::vector<OutboxEntry>& rows) {
  std::vector<int64_t> ids;
  for (const OutboxEntry& row : rows) {
    if (!row.held) ids.push_back(row.id);
  }
  return ids;
}

// Rows go in the same mail only to the same recipients, for the same
// audience (and member).
using MailboxKey = std::tuple<std::string, int64_t, std::string>;

}  // namespace

NotificationSender::NotificationSender(NotificationOutbox& store, NotificationWriter writer, DeliveryChannels channels,
                                       SenderSettings settings, std::function<int64_t()> now)
    : store_(store),
      writer_(std::move(writer)),
      channels_(std::move(channels)),
      settings_(settings),
      now_(std::move(now)) {
  if (!now_) now_ = [] { return static_cast<int64_t>(std::time(nullptr)); };
}

NotificationSender::~NotificationSender() {
  // Before the thread is joined: a mail or post under way ends now.
  if (channels_.stopping) *channels_.stopping = true;
}

void NotificationSender::start() {
  thread_.start(settings_.interval, [this] {
    if (Result<int64_t> delivered = deliverDue(); !delivered) {
      logf("Reading the notification outbox failed: %v", delivered.error().message);
    }
  });
}

bool NotificationSender::stopRequested() const { return thread_.stopRequested(); }

int64_t NotificationSender::retryDelay(int64_t failures) const {
  const int64_t longest = std::min<int64_t>(3600, settings_.firstRetrySeconds * settings_.longestRetryFactor);
  int64_t delay = settings_.firstRetrySeconds;
  for (int64_t i = 1; i < failures && delay < longest; ++i) delay *= 2;
  return std::max<int64_t>(1, std::min(delay, longest));
}

void NotificationSender::settle(const std::vector<OutboxEntry>& rows, const Result<void>& outcome, int64_t now,
                                const char* what) {
  const std::vector<int64_t> ids = idsOf(rows);
  if (outcome) {
    if (Result<void> marked = store_.markDelivered(ids, now); !marked) {
      logf("Sent %v for outbox row %v but could not mark it: %v", what, ids.front(), marked.error().message);
    }
    return;
  }
  int64_t oldest = rows.front().createdAt;
  int64_t failures = 0;
  for (const OutboxEntry& row : rows) {
    oldest = std::min(oldest, row.createdAt);
    failures = std::max(failures, row.attempts + 1);
  }
  const int64_t lastChance = oldest + settings_.giveUpAfterSeconds;
  DeliveryFailure failure;
  failure.error = outcome.error().message;
  // A message the server refused for good ends at once rather than being
  // refused again for a day.
  failure.giveUp = now >= lastChance || outcome.error().permanent;
  // The last attempt falls on the day's end rather than past it.
  failure.nextAttemptAt = std::min(now + retryDelay(failures), lastChance);
  if (failure.giveUp) {
    logf("Gave up on %v for outbox row %v after %v attempts: %v", what, ids.front(), failures, failure.error);
  } else {
    logf("Could not send %v for outbox row %v (attempt %v, next in %vs): %v", what, ids.front(), failures,
         failure.nextAttemptAt - now, failure.error);
  }
  if (Result<void> marked = store_.markAttemptFailed(ids, failure); !marked) {
    logf("Could not mark outbox row %v: %v", ids.front(), marked.error().message);
  }
}

Result<void> NotificationSender::sendMail(const std::vector<OutboxEntry>& rows, int64_t now) {
  Result<MailMessage> message = writer_.mail(rows, now);
  if (!message) return std::unexpected(message.error());
  const std::string domain = channels_.mailFrom.substr(channels_.mailFrom.find('@') + 1);
  const std::string messageId =
      "ixsentry." + std::to_string(rows.front().id) + "." + std::to_string(now) + "@" + domain;
  return channels_.mail(message->recipients, mailText(*message, channels_.mailFrom, now, messageId));
}

Result<int64_t> NotificationSender::deliverDue() {
  const int64_t now = now_();
  Result<std::vector<OutboxEntry>> due = store_.dueNotifications(now, 1000);
  if (!due) return std::unexpected(due.error());
  int64_t delivered = 0;

  std::vector<MailboxKey> order;
  std::map<MailboxKey, std::vector<OutboxEntry>> mailboxes;
  for (const OutboxEntry& row : *due) {
    if (stopRequested()) return delivered;
    if (row.channel == notification::webhook) {
      if (!channels_.webhook) continue;
      Result<std::string> json = writer_.webhookJSON(row, now);
      Result<void> posted =
          json ? channels_.webhook(row.recipient, *json) : Result<void>(std::unexpected(json.error()));
      settle({row}, posted, now, "the webhook post");
      if (posted) ++delivered;
      continue;
    }
    if (row.channel != notification::mail || !channels_.mail) continue;
    const MailboxKey key{row.audience, row.memberAsn.value_or(0), row.recipient};
    auto [slot, added] = mailboxes.try_emplace(key);
    if (added) order.push_back(key);
    slot->second.push_back(row);
  }
  if (order.empty()) return delivered;

  Result<std::vector<SentMail>> sent = store_.mailsSentSince(now - 3600);
  if (!sent) return std::unexpected(sent.error());
  int64_t mailsThisHour = static_cast<int64_t>(sent->size());
  std::map<int64_t, int64_t> memberMailsThisHour;
  for (const SentMail& mail : *sent) {
    if (mail.audience == notification::member && mail.memberAsn) ++memberMailsThisHour[*mail.memberAsn];
  }
  for (const MailboxKey& key : order) {
    // A slow server holds each delivery for up to its timeout; stopping
    // ends the one under way, the rest stay queued for the next start.
    if (stopRequested()) break;
    const std::vector<OutboxEntry>& rows = mailboxes[key];
    const bool member = std::get<0>(key) == notification::member;
    const int64_t asn = std::get<1>(key);
    const auto capped = [&] {
      return mailsThisHour >= settings_.mailsPerHour ||
             (member && memberMailsThisHour[asn] >= settings_.memberMailsPerHour);
    };
    const auto hold = [&](const std::vector<OutboxEntry>& held) {
      if (Result<void> marked = store_.markHeld(notYetHeld(held)); !marked) {
        logf("Could not mark outbox rows held: %v", marked.error().message);
      }
    };
    const auto count = [&] {
      ++mailsThisHour;
      if (member) ++memberMailsThisHour[asn];
      ++delivered;
    };
    const bool digest = std::any_of(rows.begin(), rows.end(), [](const OutboxEntry& row) { return row.held; }) ||
                        (member && rows.size() > 1);
    if (digest) {
      if (capped()) {
        hold(rows);
        continue;
      }
      Result<void> outcome = sendMail(rows, now);
      settle(rows, outcome, now, "a digest mail");
      if (outcome) count();
      continue;
    }
    for (size_t i = 0; i < rows.size() && !stopRequested(); ++i) {
      if (capped()) {
        hold(std::vector<OutboxEntry>(rows.begin() + static_cast<std::ptrdiff_t>(i), rows.end()));
        break;
      }
      Result<void> outcome = sendMail({rows[i]}, now);
      settle({rows[i]}, outcome, now, "a mail");
      if (outcome) count();
    }
  }
  return delivered;
}

}  // namespace ixsentry::receiver
