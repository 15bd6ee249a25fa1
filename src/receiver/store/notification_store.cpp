// The notification outbox: the rows events write in their own transaction,
// the member notices the minute sweep adds, and what the sender reads and
// marks.
#include <algorithm>
#include <map>

#include "receiver/store/schema.h"
#include "receiver/store/sql_store.h"

namespace ixsentry::receiver {

namespace {

OutboxEntry readOutboxEntry(const Row& row) {
  OutboxEntry entry;
  entry.id = row.integer(0);
  entry.incidentId = row.integer(1);
  entry.event = row.text(2);
  entry.eventAt = row.integer(3);
  entry.audience = row.text(4);
  entry.channel = row.text(5);
  entry.recipient = row.text(6);
  entry.memberAsn = row.optionalInteger(7);
  entry.createdAt = row.integer(8);
  entry.state = row.text(9);
  entry.held = row.integer(10) != 0;
  entry.attempts = row.integer(11);
  entry.nextAttemptAt = row.integer(12);
  entry.sentAt = row.optionalInteger(13);
  entry.delivery = row.optionalInteger(14);
  entry.lastError = row.text(15);
  return entry;
}

std::string joinedAddresses(const std::vector<std::string>& addresses) {
  std::string joined;
  for (const std::string& address : addresses) joined += (joined.empty() ? "" : ",") + address;
  return joined;
}

}  // namespace

void SQLStore::setNotificationRouting(NotificationRouting routing) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  routing_ = std::move(routing);
}

Result<void> SQLStore::queueNotification(const OutboxEntry& entry) {
  Result<int64_t> added =
      write(sql::queueNotification, {entry.incidentId, entry.event, entry.eventAt, entry.audience, entry.channel,
                                     entry.recipient, orNull(entry.memberAsn), entry.createdAt, entry.state});
  if (!added) return std::unexpected(added.error());
  return {};
}

Result<void> SQLStore::queueEventNotifications(int64_t incident, int64_t at, const char* event, int64_t now) {
  // While a silence holds the incident nobody hears of it, then or later.
  if (routing_.nocMail.empty() && routing_.webhooks.empty() && !routing_.memberContacts) return {};
  Result<bool> silenced = silencedNow(incident, now);
  if (!silenced) return std::unexpected(silenced.error());
  if (*silenced) return {};
  OutboxEntry entry;
  entry.incidentId = incident;
  entry.event = event;
  entry.eventAt = at;
  entry.createdAt = now;
  entry.state = notification::pending;
  entry.audience = notification::noc;
  // The NOC hears of every change of state, by mail and on every webhook.
  if (!routing_.nocMail.empty()) {
    entry.channel = notification::mail;
    entry.recipient = routing_.nocMail;
    if (Result<void> queued = queueNotification(entry); !queued) return queued;
  }
  for (const std::string& webhook : routing_.webhooks) {
    entry.channel = notification::webhook;
    entry.recipient = webhook;
    if (Result<void> queued = queueNotification(entry); !queued) return queued;
  }
  // A member told of an incident hears once that it resolved, at the
  // addresses it was told at.
  if (std::string_view(event) != "resolved" || !routing_.memberContacts) return {};
  std::optional<OutboxEntry> told;
  Result<void> found = writeQuery(sql::lastMemberNotification, {incident}, [&told](const Row& row) {
    OutboxEntry last;
    last.event = row.text(0);
    last.state = row.text(1);
    last.recipient = row.text(2);
    last.memberAsn = row.optionalInteger(3);
    told = std::move(last);
  });
  if (!found) return found;
  if (!told || told->event != notification::persisting || told->state == notification::noContact) return {};
  entry.audience = notification::member;
  entry.channel = notification::mail;
  entry.recipient = told->recipient;
  entry.memberAsn = told->memberAsn;
  return queueNotification(entry);
}

Result<int64_t> SQLStore::queueMemberNotifications(int64_t now) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (!routing_.memberContacts) return 0;
  // One receiver at a time: two reading the same incidents as not yet told
  // would each queue the notice.
  return inTurn(SharedJob::memberNotices, [&]() -> Result<int64_t> {
    struct Candidate {
      int64_t id, asn, since;
      std::optional<int64_t> told;
      std::optional<int64_t> acknowledged;
      int64_t exchangeId;
      std::string label;
    };
    std::vector<Candidate> candidates;
    Result<void> found =
        writeQuery(sql::persistingIncidents, {now - routing_.memberNotifyAfter}, [&candidates](const Row& row) {
          candidates.push_back({row.integer(0), row.integer(1), row.integer(2), row.optionalInteger(3),
                                row.optionalInteger(4), row.integer(5), row.text(6)});
        });
    if (!found) return std::unexpected(found.error());
    int64_t queued = 0;
    std::map<int64_t, ExchangeRules> rules;
    for (const Candidate& candidate : candidates) {
      // Labels an exchange's policy keeps from its members reach its NOC alone.
      auto exchange = rules.find(candidate.exchangeId);
      if (exchange == rules.end()) {
        exchange = rules.emplace(candidate.exchangeId, policy_.rulesFor(candidate.exchangeId)).first;
      }
      if (!exchange->second.notifiesMember(candidate.label)) continue;
      // A notice of an earlier stretch of the incident (before it resolved
      // and reopened) does not count: the member hears of this one anew.
      const bool toldThisStretch = candidate.told && *candidate.told >= candidate.since;
      if (toldThisStretch && *candidate.told > now - routing_.memberRenotify) continue;
      // An operator who acknowledged this stretch is on it: no reminders
      // until it changes state. The first notice goes out regardless.
      if (toldThisStretch && candidate.acknowledged && *candidate.acknowledged >= candidate.since) continue;
      Result<bool> silenced = silencedNow(candidate.id, now);
      if (!silenced) return std::unexpected(silenced.error());
      if (*silenced) continue;
      const std::vector<std::string> contacts = routing_.memberContacts(candidate.asn);
      OutboxEntry entry;
      entry.incidentId = candidate.id;
      entry.event = notification::persisting;
      entry.eventAt = now;
      entry.audience = notification::member;
      entry.channel = notification::mail;
      entry.recipient = joinedAddresses(contacts);
      entry.memberAsn = candidate.asn;
      entry.createdAt = now;
      // Kept even without a contact, so that the incident page can say the
      // member could not be told, and the notice is tried again after the
      // renotify period rather than every minute.
      entry.state = contacts.empty() ? notification::noContact : notification::pending;
      if (Result<void> added = queueNotification(entry); !added) return std::unexpected(added.error());
      ++queued;
    }
    return queued;
  });
}

Result<std::vector<OutboxEntry>> SQLStore::dueNotifications(int64_t now, int64_t limit) {
  std::vector<OutboxEntry> due;
  Result<void> done =
      read(sql::dueNotifications, {now, limit}, [&due](const Row& row) { due.push_back(readOutboxEntry(row)); });
  if (!done) return std::unexpected(done.error());
  return due;
}

Result<std::vector<OutboxEntry>> SQLStore::claimDelivery(const OutboxLease& lease, int64_t limit,
                                                         const ChooseDelivery& choose) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (Result<void> begun = begin(); !begun) return std::unexpected(begun.error());
  std::vector<OutboxEntry> claimed;
  // Claims take turns (a short wait): two senders choosing at once would
  // each see the other's mailbox free and the caps not yet reached.
  Result<void> done = [&]() -> Result<void> {
    if (Result<bool> turn = takeTurn(SharedJob::outboxClaims); !turn) return std::unexpected(turn.error());
    std::vector<OutboxEntry> due;
    Result<void> step = writeQuery(sql::claimableNotifications, {lease.now, lease.owner, limit},
                                   [&due](const Row& row) { due.push_back(readOutboxEntry(row)); });
    if (!step || due.empty()) return step;
    std::vector<SentMail> mails;
    const auto addMail = [&mails](const Row& row) {
      mails.push_back({row.integer(0), row.text(1), row.optionalInteger(2)});
    };
    step = writeQuery(sql::mailsSentSince, {lease.now - 3600}, addMail);
    if (step) step = writeQuery(sql::mailsUnderWay, {lease.now, lease.owner}, addMail);
    if (!step) return step;
    const DeliveryChoice choice = choose(due, mails);
    for (int64_t id : choice.hold) {
      if (Result<int64_t> held = write(sql::markNotificationHeld, {id}); !held) return std::unexpected(held.error());
    }
    for (int64_t id : choice.deliver) {
      if (Result<int64_t> leased = write(sql::leaseNotification, {lease.owner, lease.until, id}); !leased) {
        return std::unexpected(leased.error());
      }
    }
    for (OutboxEntry& row : due) {
      if (std::find(choice.deliver.begin(), choice.deliver.end(), row.id) != choice.deliver.end()) {
        claimed.push_back(std::move(row));
      }
    }
    return {};
  }();
  if (!done) return finish(Result<std::vector<OutboxEntry>>(std::unexpected(done.error())));
  return finish(Result<std::vector<OutboxEntry>>(std::move(claimed)));
}

Result<std::vector<OutboxEntry>> SQLStore::incidentNotifications(int64_t incidentId) {
  std::vector<OutboxEntry> rows;
  Result<void> done =
      read(sql::incidentNotifications, {incidentId}, [&rows](const Row& row) { rows.push_back(readOutboxEntry(row)); });
  if (!done) return std::unexpected(done.error());
  return rows;
}

Result<void> SQLStore::markDelivered(const std::vector<int64_t>& ids, int64_t at) {
  if (ids.empty()) return {};
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (Result<void> begun = begin(); !begun) return begun;
  const int64_t delivery = *std::min_element(ids.begin(), ids.end());
  Result<void> done;
  for (int64_t id : ids) {
    if (Result<int64_t> marked = write(sql::markNotificationSent, {at, delivery, id}); !marked) {
      done = std::unexpected(marked.error());
      break;
    }
  }
  return finish(std::move(done));
}

Result<void> SQLStore::markAttemptFailed(const std::vector<int64_t>& ids, const std::string& owner,
                                         const DeliveryFailure& failure) {
  if (ids.empty()) return {};
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (Result<void> begun = begin(); !begun) return begun;
  const std::string state = failure.giveUp ? notification::failed : notification::pending;
  Result<void> done;
  for (int64_t id : ids) {
    if (Result<int64_t> marked =
            write(sql::markNotificationAttempt, {failure.nextAttemptAt, failure.error, state, id, owner});
        !marked) {
      done = std::unexpected(marked.error());
      break;
    }
  }
  return finish(std::move(done));
}

Result<std::vector<SentMail>> SQLStore::mailsSentSince(int64_t since) {
  std::vector<SentMail> mails;
  Result<void> done = read(sql::mailsSentSince, {since}, [&mails](const Row& row) {
    mails.push_back({row.integer(0), row.text(1), row.optionalInteger(2)});
  });
  if (!done) return std::unexpected(done.error());
  return mails;
}

Result<std::vector<ChannelCounts>> SQLStore::notificationCounts() {
  std::vector<ChannelCounts> counts;
  Result<void> done = read(sql::notificationCounts, {}, [&counts](const Row& row) {
    ChannelCounts channel;
    channel.channel = row.text(0);
    channel.sent = row.integer(1);
    channel.failed = row.integer(3);
    // A row given up failed once more than it was retried.
    channel.retried = row.integer(2) - channel.failed;
    channel.pending = row.integer(4);
    counts.push_back(std::move(channel));
  });
  if (!done) return std::unexpected(done.error());
  return counts;
}

}  // namespace ixsentry::receiver
