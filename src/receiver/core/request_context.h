// What every request handler reads, whichever part it is in: the store, the
// counters, the member export, the clock and the receiver's settings that
// answers depend on. One per server, shared by its handler threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "receiver/core/member_lookup.h"
#include "receiver/core/metrics.h"
#include "receiver/store/store.h"

namespace ixsentry::receiver {

// Owned by the parts that use them; the context only carries them.
class EvidenceLinks;
class ParseGate;

struct RequestContext {
  Store& store;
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

  // The member export as it is now (null without one).
  std::shared_ptr<const MemberLookup> memberDirectory() const { return members ? members->currentMembers() : nullptr; }
};

}  // namespace ixsentry::receiver
