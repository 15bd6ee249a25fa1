// What every request handler reads, whichever part it is in: the sides of
// the store the handlers use, the counters, the member export, the clock and
// the receiver's settings that answers depend on. One per server, shared by
// its handler threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "receiver/core/member_lookup.h"
#include "receiver/core/metrics.h"
#include "receiver/store/batch_writer.h"
#include "receiver/store/history_reader.h"
#include "receiver/store/neighbour_store.h"
#include "receiver/store/notification_outbox.h"
#include "receiver/store/quarantine_runs.h"

namespace ixsentry::receiver {

// Owned by the parts that use them; the context only carries them.
class EvidenceLinks;
class ParseGate;

struct RequestContext {
  // The uploads' side: batches stored.
  BatchWriter& batches;
  // The pages' sides: history, incidents and frames; what was sent; the
  // quarantine runs (which its endpoint also writes).
  HistoryReader& history;
  NotificationLog& notifications;
  QuarantineRunStore& quarantineRuns;
  Metrics& metrics;
  // Member attribution; null or empty for none.
  const MemberSource* members = nullptr;
  // Unix seconds now: a batch's time of receipt, a page's window.
  std::function<int64_t()> now;
  // How long frames are kept (--keep-days): pages say when an incident's
  // frames have expired.
  int keepDays = 30;
  // Evidence links; null when the receiver gives none.
  const EvidenceLinks* evidence = nullptr;
  // Turns at parsing uploads; null for no limit.
  ParseGate* parseGate = nullptr;
  // The address-resolution sensors' side: minutes stored and judged, their
  // counts read back (null: not served), and what the minutes are judged
  // with (thresholds, the exchange's own addresses and MACs).
  NeighbourStore* neighbourStore = nullptr;
  const neighbours::JudgementSettings* neighbourSettings = nullptr;

  // The member export as it is now (null without one).
  std::shared_ptr<const MemberLookup> memberDirectory() const { return members ? members->currentMembers() : nullptr; }
};

}  // namespace ixsentry::receiver
