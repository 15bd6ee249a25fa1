// What a notification says, composed when it is sent from the incident as
// it stands then: a plain-text mail (one row, or a digest of rows a cap
// held back) or a webhook's JSON. Each holds the exchange, the MAC and
// member, the label with a decoded sample frame, since when and how many
// frames, what to change, and the link to the evidence.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"
#include "receiver/core/member_lookup.h"
#include "receiver/notify/fix_table.h"
#include "receiver/notify/mail_message.h"
#include "receiver/store/history_reader.h"
#include "receiver/store/notification_outbox.h"

namespace ixsentry::receiver {

// The link to an incident's evidence as of `now` (a link may carry an
// expiry).
using EvidenceLink = std::function<std::string(int64_t incidentId, int64_t now)>;

// "<base>/incident?id=N", the base being `publicURL` without its trailing
// "/".
EvidenceLink plainEvidenceLink(const std::string& publicURL);

struct NotificationWriter {
  HistoryReader& store;
  const MemberSource* members = nullptr;
  EvidenceLink evidenceLink;
  const FixTable* fixes = &FixTable::builtIn();

  // The mail of `rows` (all to the same recipients): one notification, or
  // a digest of several. The recipients are the rows' own.
  Result<MailMessage> mail(const std::vector<OutboxEntry>& rows, int64_t now) const;
  // {"text": one-line summary, "event": the incident and what happened}.
  Result<std::string> webhookJSON(const OutboxEntry& row, int64_t now) const;
};

// The addresses of a mail row, each checked again: the row holds them
// comma-separated.
std::vector<std::string> mailRecipients(const std::string& recipient);

}  // namespace ixsentry::receiver
