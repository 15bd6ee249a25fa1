#include "receiver/store/retention.h"

#include <algorithm>
#include <ctime>

#include "common/log.h"
#include "receiver/store/batch_history.h"

namespace ixsentry::receiver {

RetentionPruner::RetentionPruner(RetentionStore& store, int keepDays, std::chrono::seconds interval,
                                 std::function<int64_t()> now, int keepHistoryDays)
    : store_(store),
      keepSeconds_(int64_t{keepDays} * 86400),
      keepHistorySeconds_(int64_t{keepHistoryDays} * 86400),
      now_(std::move(now)) {
  if (!now_) now_ = [] { return static_cast<int64_t>(std::time(nullptr)); };
  thread_.start(interval, [this] { pruneOnce(); });
}

Result<int64_t> RetentionPruner::pruneOnce() {
  const int64_t now = now_();
  if (Result<int64_t> forgotten = store_.pruneDigests(now - std::max(keepSeconds_, digestKeepSeconds)); !forgotten) {
    logf("Pruning old body digests failed: %v", forgotten.error().message);
  }
  // The history goes by whole hours: an hour is kept until all of it is
  // older than the history's days. In steps too, like the frames below.
  const int64_t historyBefore = hourStart(now - keepHistorySeconds_);
  while (true) {
    Result<PruneProgress> step = store_.pruneHistoryStep(historyBefore);
    if (!step) {
      logf("Pruning old history failed: %v", step.error().message);
      break;
    }
    if (step->finished || thread_.stopRequested()) break;
  }
  // Frames go a step at a time, each its own transaction, so batches keep
  // being stored while months of them are deleted, and stopping waits for
  // one step.
  int64_t deleted = 0;
  while (true) {
    Result<PruneProgress> step = store_.pruneStep(now - keepSeconds_);
    if (!step) {
      logf("Pruning old frames failed: %v", step.error().message);
      return std::unexpected(step.error());
    }
    deleted += step->deleted;
    if (step->finished || thread_.stopRequested()) break;
  }
  if (deleted > 0) logf("Pruned %v frames older than %v days", deleted, keepSeconds_ / 86400);
  return deleted;
}

}  // namespace ixsentry::receiver
