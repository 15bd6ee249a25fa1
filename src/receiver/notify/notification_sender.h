// Delivers the outbox: a thread that every few seconds takes the rows that
// are due, sends each mail through SMTP and each webhook post, and marks a
// row sent only once the server accepted it. A crash between the two sends
// that row again after the restart (at most one duplicate); nothing is
// lost, as the rows are in the database before the events that cause them
// are committed.
//
// Failures are retried with a delay that doubles from the first retry,
// until the row is a day old, or not at all when the server refused the
// message for good; then it is marked failed. Mails are capped
// per hour: at most one per member and a hundred in all. A row a cap holds
// back stays pending and is marked held; once the cap allows, every held
// row to the same recipients goes out together as one digest.
//
// Receivers sharing one database share its outbox. Before each mail or post
// the sender leases its rows to itself in one short step with the caps'
// check, so another receiver's sender never sends them too. Its lease
// outlasts the longest a delivery may take; the rows of a receiver killed
// while sending go to the next sender once their lease ended, or at once to
// the same receiver started again (its name is the same).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/periodic_thread.h"
#include "common/result.h"
#include "receiver/notify/notification_text.h"
#include "receiver/store/notification_outbox.h"

namespace ixsentry::receiver {

struct SenderSettings {
  int64_t firstRetrySeconds = 60;
  // Delays double up to this many times the first, and never past an hour.
  int64_t longestRetryFactor = 32;
  int64_t giveUpAfterSeconds = 86400;
  int64_t memberMailsPerHour = 1;
  int64_t mailsPerHour = 100;
  // How often the outbox is looked at: the NOC hears of an event within it
  // (plus the time to send).
  std::chrono::milliseconds interval{2000};
  // This sender's name among those sharing the database: the host's name
  // and the receiver's port.
  std::string owner = "receiver";
  // How long rows stay leased to it: well past the longest a mail (a
  // minute) or a post (half a minute) may take.
  int64_t leaseSeconds = 180;
};

// Where notifications go; a channel left null is not configured, and its
// rows wait.
struct DeliveryChannels {
  // The message in its wire form to these envelope recipients.
  std::function<Result<void>(const std::vector<std::string>& recipients, const std::string& text)> mail;
  std::string mailFrom;
  // A webhook by its reference (webhookReference), and the JSON to post.
  std::function<Result<void>(const std::string& reference, const std::string& json)> webhook;
  // Set by the sender when it stops, for the channels to end a delivery
  // under way rather than hold the stop until its deadline.
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
};

class NotificationSender {
 public:
  NotificationSender(NotificationOutbox& store, NotificationWriter writer, DeliveryChannels channels,
                     SenderSettings settings, std::function<int64_t()> now = nullptr);
  ~NotificationSender();
  NotificationSender(const NotificationSender&) = delete;
  NotificationSender& operator=(const NotificationSender&) = delete;

  // Delivers every `interval` on a thread of its own, until destroyed.
  void start();
  // One pass over what is due now; the mails and posts the servers took.
  Result<int64_t> deliverDue();

  // The delay before attempt `failures` + 1, after `failures` failed.
  int64_t retryDelay(int64_t failures) const;

 private:
  // The next delivery among `due`, and the rows the caps hold back.
  DeliveryChoice choose(const std::vector<OutboxEntry>& due, const std::vector<SentMail>& mailsThisHour) const;
  // Marks `rows` after one attempt to deliver them together.
  void settle(const std::vector<OutboxEntry>& rows, const Result<void>& outcome, int64_t now, const char* what);
  Result<void> sendMail(const std::vector<OutboxEntry>& rows, int64_t now);
  bool stopRequested() const;

  NotificationOutbox& store_;
  NotificationWriter writer_;
  DeliveryChannels channels_;
  SenderSettings settings_;
  std::function<int64_t()> now_;
  PeriodicThread thread_;  // last: it ends before the rest goes
};

}  // namespace ixsentry::receiver
