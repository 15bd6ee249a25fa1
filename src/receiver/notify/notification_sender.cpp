#include "receiver/notify/notification_sender.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <set>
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
  if (Result<void> marked = store_.markAttemptFailed(ids, settings_.owner, failure); !marked) {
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

DeliveryChoice NotificationSender::choose(const std::vector<OutboxEntry>& due,
                                          const std::vector<SentMail>& mailsThisHour) const {
  DeliveryChoice choice;
  std::vector<MailboxKey> order;
  std::map<MailboxKey, std::vector<OutboxEntry>> mailboxes;
  for (const OutboxEntry& row : due) {
    if (row.channel == notification::webhook) {
      if (!channels_.webhook) continue;
      choice.deliver = {row.id};
      return choice;
    }
    if (row.channel != notification::mail || !channels_.mail) continue;
    const MailboxKey key{row.audience, row.memberAsn.value_or(0), row.recipient};
    auto [slot, added] = mailboxes.try_emplace(key);
    if (added) order.push_back(key);
    slot->second.push_back(row);
  }
  const int64_t mails = static_cast<int64_t>(mailsThisHour.size());
  std::map<int64_t, int64_t> memberMails;
  for (const SentMail& mail : mailsThisHour) {
    if (mail.audience == notification::member && mail.memberAsn) ++memberMails[*mail.memberAsn];
  }
  for (const MailboxKey& key : order) {
    const std::vector<OutboxEntry>& rows = mailboxes[key];
    const bool member = std::get<0>(key) == notification::member;
    if (mails >= settings_.mailsPerHour || (member && memberMails[std::get<1>(key)] >= settings_.memberMailsPerHour)) {
      const std::vector<int64_t> held = notYetHeld(rows);
      choice.hold.insert(choice.hold.end(), held.begin(), held.end());
      continue;
    }
    // Rows held before, or several to a member, go together as a digest;
    // otherwise the oldest goes alone, and the next one after it.
    const bool digest = std::any_of(rows.begin(), rows.end(), [](const OutboxEntry& row) { return row.held; }) ||
                        (member && rows.size() > 1);
    choice.deliver = digest ? idsOf(rows) : std::vector<int64_t>{rows.front().id};
    return choice;
  }
  return choice;
}

Result<int64_t> NotificationSender::deliverDue() {
  const ChooseDelivery chooser = [this](const std::vector<OutboxEntry>& due, const std::vector<SentMail>& mails) {
    return choose(due, mails);
  };
  int64_t delivered = 0;
  // One delivery at a time, each leased just before it goes: a slow server
  // holds each for up to its timeout, and meanwhile other receivers' senders
  // take the other mailboxes. Stopping ends the one under way; the rest stay
  // queued for the next start.
  std::set<int64_t> tried;
  while (!stopRequested()) {
    // Each lease from the time it is taken: a pass may last many deliveries.
    const int64_t now = now_();
    Result<std::vector<OutboxEntry>> claimed =
        store_.claimDelivery({settings_.owner, now, now + settings_.leaseSeconds}, 1000, chooser);
    if (!claimed) return std::unexpected(claimed.error());
    if (claimed->empty()) break;
    // A row whose attempt could not be marked comes back at once; it is
    // tried again in the next pass rather than in a loop.
    if (std::any_of(claimed->begin(), claimed->end(),
                    [&tried](const OutboxEntry& row) { return !tried.insert(row.id).second; })) {
      break;
    }
    const std::vector<OutboxEntry>& rows = *claimed;
    Result<void> outcome;
    if (rows.front().channel == notification::webhook) {
      Result<std::string> json = writer_.webhookJSON(rows.front(), now);
      outcome = json ? channels_.webhook(rows.front().recipient, *json) : Result<void>(std::unexpected(json.error()));
      settle(rows, outcome, now, "the webhook post");
    } else {
      outcome = sendMail(rows, now);
      const bool digest = rows.size() > 1 || rows.front().held;
      settle(rows, outcome, now, digest ? "a digest mail" : "a mail");
    }
    if (outcome) ++delivered;
  }
  return delivered;
}

}  // namespace ixsentry::receiver
