// The incidents of a database upgraded from a schema before incidents: built
// from the frames it holds once the receiver serves, in steps, by the same
// rules as a batch's reports (each exchange's policy, quiet and reopen
// periods), with their events but no notification, since they tell of the
// past. Until they are built the sweep resolves nothing, so that none of
// them is told as resolved either.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/periodic_thread.h"
#include "common/result.h"

namespace ixsentry::receiver {

// The member behind a MAC on an exchange LAN, as the export now says.
struct RebuildMember {
  int64_t asn = 0;
  std::string name;
};
using RebuildMemberOf = std::function<std::optional<RebuildMember>(int64_t exchangeId, const std::string& sourceMAC)>;

struct RebuildProgress {
  int64_t frames = 0;  // read in this step
  bool finished = true;
};

class IncidentRebuildStore {
 public:
  virtual ~IncidentRebuildStore() = default;

  // The next `limit` frames of those left to build incidents from, in a
  // transaction of their own; finished (and nothing read) when none is left
  // or the database needed none.
  virtual Result<RebuildProgress> rebuildIncidentsStep(const RebuildMemberOf& memberOf, int64_t limit, int64_t now) = 0;
};

// Builds the incidents on a thread of its own, at once and, after a
// failure, again a minute later; stops between steps when destroyed.
class IncidentRebuilder {
 public:
  IncidentRebuilder(IncidentRebuildStore& store, RebuildMemberOf memberOf);

  // Steps until finished (or stopping); the frames read.
  Result<int64_t> rebuildOnce();

 private:
  IncidentRebuildStore& store_;
  RebuildMemberOf memberOf_;
  bool finished_ = false;
  PeriodicThread thread_;  // last: it ends before the rest goes
};

}  // namespace ixsentry::receiver
