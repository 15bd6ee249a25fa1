/*
 * Runs the store's rebuild steps on a thread of its own until one reports that nothing is left; a
 * failed run is tried again at the next minute.
 */
#include "receiver/store/incident_rebuild.h"

#include <ctime>

#include "common/log.h"

namespace ixsentry::receiver {

IncidentRebuilder::IncidentRebuilder(IncidentRebuildStore& store, RebuildMemberOf memberOf)
    : store_(store), memberOf_(std::move(memberOf)) {
  thread_.start(std::chrono::minutes(1), [this] {
    // The result can be dropped: rebuildOnce logs a failure itself, and finished_ then stays
    // false.
    if (!finished_) (void)rebuildOnce();
  });
}

Result<int64_t> IncidentRebuilder::rebuildOnce() {
  // A step of 5,000 frames holds batches back for about as long as a step
  // of retention does.
  constexpr int64_t framesPerStep = 5000;
  int64_t read = 0;
  while (true) {
    Result<RebuildProgress> step =
        store_.rebuildIncidentsStep(memberOf_, framesPerStep, static_cast<int64_t>(std::time(nullptr)));
    if (!step) {
      logf("Building the incidents of the frames stored before incidents failed: %v", step.error().message);
      return std::unexpected(step.error());
    }
    read += step->frames;
    if (step->finished) {
      finished_ = true;
      if (read > 0) logf("Built the incidents of %v frames stored before incidents", read);
      return read;
    }
    // Leaves finished_ unset; frames already stepped over stay counted in the returned number.
    if (thread_.stopRequested()) return read;
  }
}

}  // namespace ixsentry::receiver
