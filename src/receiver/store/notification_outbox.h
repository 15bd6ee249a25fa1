// The notifications kept with the incidents: who is told what about which
// incident, and how far its delivery got. Rows are written by the store in
// the transaction of the event that causes them (the member's persistence
// notices by the minute sweep), and delivered by the sender.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace ixsentry::receiver {

namespace notification {
// Audiences: the exchange's own NOC, or the member an incident is about.
inline constexpr const char* noc = "noc";
inline constexpr const char* member = "member";
// Channels.
inline constexpr const char* mail = "mail";
inline constexpr const char* webhook = "webhook";
// States: waiting (also between retries), delivered, given up, and a
// member notice that had nobody to go to.
inline constexpr const char* pending = "pending";
inline constexpr const char* sent = "sent";
inline constexpr const char* failed = "failed";
inline constexpr const char* noContact = "no-contact";
// The event a member hears of while an incident lasts.
inline constexpr const char* persisting = "persisting";
}  // namespace notification

struct OutboxEntry {
  int64_t id = 0;
  int64_t incidentId = 0;
  std::string event;    // "opened", "reopened", "resolved", "persisting"
  int64_t eventAt = 0;  // Unix seconds
  std::string audience;
  std::string channel;
  // Mail: the addresses, comma-separated. Webhook: "host#key", see
  // webhookReference.
  std::string recipient;
  std::optional<int64_t> memberAsn;  // member notices only
  int64_t createdAt = 0;
  std::string state;
  bool held = false;     // an hourly cap held it back; it goes out in a digest
  int64_t attempts = 0;  // failed delivery attempts
  int64_t nextAttemptAt = 0;
  std::optional<int64_t> sentAt;
  std::optional<int64_t> delivery;  // the row whose mail carried this one
  std::string lastError;
};

// Who hears of incidents. Empty (the default) writes no notifications.
struct NotificationRouting {
  // The NOC's mail addresses, comma-separated; empty for no NOC mail.
  std::string nocMail;
  // One row per webhook and event, by reference.
  std::vector<std::string> webhooks;
  // The mail addresses of a member (by ASN); null for no member notices.
  std::function<std::vector<std::string>(int64_t asn)> memberContacts;
  // A member hears of an incident open this long without resolving, and
  // again at most this often while it stays open.
  int64_t memberNotifyAfter = 30 * 60;
  int64_t memberRenotify = 7 * 86400;
};

// One mail sent: its first row and whom it went to, for the hourly caps.
struct SentMail {
  int64_t delivery = 0;
  std::string audience;
  std::optional<int64_t> memberAsn;
};

// What /metrics shows per channel.
struct ChannelCounts {
  std::string channel;
  int64_t sent = 0;
  int64_t retried = 0;  // failed attempts that were tried again
  int64_t failed = 0;   // given up
  int64_t pending = 0;
};

// The row of a retried or given-up delivery.
struct DeliveryFailure {
  int64_t nextAttemptAt = 0;
  std::string error;
  bool giveUp = false;
};

// The outbox as the pages read it: what was sent about an incident, and the
// counts per channel and state.
class NotificationLog {
 public:
  virtual ~NotificationLog() = default;

  virtual Result<std::vector<OutboxEntry>> incidentNotifications(int64_t incidentId) = 0;
  virtual Result<std::vector<ChannelCounts>> notificationCounts() = 0;
};

// A sender's hold on rows it is delivering: its name, unique among the
// receivers sharing a database and the same after a restart, and when the
// hold ends. Rows whose lease ended go to the next sender that looks.
struct OutboxLease {
  std::string owner;
  int64_t now = 0;
  int64_t until = 0;
};

// What a sender takes out of the rows due: the rows of its next delivery
// (one mail, one digest or one post; none when nothing can go now), and the
// rows an hourly cap holds back.
struct DeliveryChoice {
  std::vector<int64_t> deliver;
  std::vector<int64_t> hold;
};

// The sender's pick among `due` (oldest first; no mailbox another sender
// holds a lease on), given the mails sent in the last hour and those other
// senders are sending now.
using ChooseDelivery =
    std::function<DeliveryChoice(const std::vector<OutboxEntry>& due, const std::vector<SentMail>& mailsThisHour)>;

// The outbox as the sender sees it: what is due, and how each attempt went.
class NotificationOutbox {
 public:
  virtual ~NotificationOutbox() = default;

  // Pending rows whose next attempt is due by `now`, oldest first.
  virtual Result<std::vector<OutboxEntry>> dueNotifications(int64_t now, int64_t limit) = 0;
  // Leases the rows `choose` picks to `lease.owner` and marks those it holds
  // back, all in one step: receivers sharing a database take turns at it, so
  // no row is leased to two senders at once and the hourly caps count every
  // mail under way. The rows leased, oldest first; none when nothing is due.
  virtual Result<std::vector<OutboxEntry>> claimDelivery(const OutboxLease& lease, int64_t limit,
                                                         const ChooseDelivery& choose) = 0;
  // The rows one mail or post carried, accepted by the server at `at`; their
  // lease ends.
  virtual Result<void> markDelivered(const std::vector<int64_t>& ids, int64_t at) = 0;
  // A failed attempt of `owner`'s; rows another sender took over meanwhile
  // are left to it.
  virtual Result<void> markAttemptFailed(const std::vector<int64_t>& ids, const std::string& owner,
                                         const DeliveryFailure& failure) = 0;
  virtual Result<std::vector<SentMail>> mailsSentSince(int64_t since) = 0;
};

}  // namespace ixsentry::receiver
