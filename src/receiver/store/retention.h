// Retention: frames are kept for a number of days after they were received,
// their hourly history (and incidents resolved) for a number of days after
// the hour; older ones are deleted once an hour. The digests of stored
// bodies are kept at least a week whatever the frames' retention, as long as
// a daemon may post a batch again.
#pragma once

#include <chrono>
#include <functional>

#include "common/periodic_thread.h"
#include "common/result.h"
#include "receiver/store/retention_store.h"

namespace ixsentry::receiver {

inline constexpr int64_t digestKeepSeconds = 7 * 86400;

class RetentionPruner {
 public:
  // Prunes at once and then every `interval` until destroyed.
  RetentionPruner(RetentionStore& store, int keepDays, std::chrono::seconds interval = std::chrono::hours(1),
                  std::function<int64_t()> now = nullptr, int keepHistoryDays = 400);

  // One pruning pass: deletes frames received more than keepDays ago and
  // history of hours more than keepHistoryDays ago. Returns the frames
  // deleted; a failure is also logged. Frames go in bounded steps, and the
  // pass ends early when the pruner is being destroyed.
  Result<int64_t> pruneOnce();

 private:
  RetentionStore& store_;
  int64_t keepSeconds_;
  int64_t keepHistorySeconds_;
  std::function<int64_t()> now_;
  PeriodicThread thread_;  // last: it ends before the rest goes
};

}  // namespace ixsentry::receiver
