// What the minute sweep writes: incidents gone quiet resolve, and members
// whose incidents persist are queued a notice.
#pragma once

#include <cstdint>

#include "common/result.h"

namespace ixsentry::receiver {

class IncidentSweep {
 public:
  virtual ~IncidentSweep() = default;

  // Resolves the incidents quiet since before now minus the quiet period,
  // each at its last frame plus the quiet period. Returns how many.
  virtual Result<int64_t> resolveQuietIncidents(int64_t now) = 0;
  // Queues the member notices due by `now`: incidents open for the notify
  // period without resolving, and those told long enough ago to be told
  // again. Returns how many rows.
  virtual Result<int64_t> queueMemberNotifications(int64_t now) = 0;
};

}  // namespace ixsentry::receiver
