/*
 * Runs one pass per interval over the store: quiet incidents resolve first, then member notices
 * are queued.
 */
#include "receiver/store/incident_sweeper.h"

#include <ctime>

#include "common/log.h"

namespace ixsentry::receiver {

IncidentSweeper::IncidentSweeper(IncidentSweep& store, std::chrono::seconds interval, std::function<int64_t()> now)
    : store_(store), now_(std::move(now)) {
  // The clock is set before the thread starts, since the first sweep calls it.
  if (!now_) now_ = [] { return static_cast<int64_t>(std::time(nullptr)); };
  thread_.start(interval, [this] { sweepOnce(); });
}

Result<int64_t> IncidentSweeper::sweepOnce() {
  // Read once, so that both steps judge by the same second.
  const int64_t now = now_();
  Result<int64_t> resolved = store_.resolveQuietIncidents(now);
  if (!resolved)
    logf("Resolving quiet incidents failed: %v", resolved.error().message);
  else if (*resolved > 0)
    logf("Resolved %v quiet incidents", *resolved);
  // After resolving: an incident that went quiet is no longer one to tell
  // its member about.
  if (Result<int64_t> queued = store_.queueMemberNotifications(now); !queued) {
    logf("Queueing member notifications failed: %v", queued.error().message);
  } else if (*queued > 0) {
    logf("Queued %v member notifications", *queued);
  }
  // A queueing failure is told in the log alone.
  return resolved;
}

}  // namespace ixsentry::receiver
