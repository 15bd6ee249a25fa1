// Incidents resolve when they go quiet, also when no report arrives to
// notice it: a sweep every minute resolves those quiet for the quiet period.
// Each is resolved at its last frame plus the quiet period however late the
// sweep runs, so the times kept do not depend on the sweep. A sweep rather
// than working the state out on every read: resolving is an event that is
// kept (and notified), so it has to be written when it happens. The same
// sweep queues the notices to members whose incidents persist.
#pragma once

#include <chrono>
#include <functional>

#include "common/periodic_thread.h"
#include "common/result.h"
#include "receiver/store/incident_sweep.h"

namespace ixsentry::receiver {

class IncidentSweeper {
 public:
  // Sweeps at once and then every `interval` until destroyed.
  IncidentSweeper(IncidentSweep& store, std::chrono::seconds interval = std::chrono::minutes(1),
                  std::function<int64_t()> now = nullptr);

  // One sweep; the incidents resolved. A failure is also logged.
  Result<int64_t> sweepOnce();

 private:
  IncidentSweep& store_;
  std::function<int64_t()> now_;
  PeriodicThread thread_;  // last: it ends before the rest goes
};

}  // namespace ixsentry::receiver
