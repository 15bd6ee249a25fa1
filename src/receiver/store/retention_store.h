// What retention deletes: old frames, old body digests, old history.
#pragma once

#include <cstdint>

#include "common/result.h"

namespace ixsentry::receiver {

// One step of pruning the frames: how many it deleted, and whether nothing
// older is left.
struct PruneProgress {
  int64_t deleted = 0;
  bool finished = true;
};

class RetentionStore {
 public:
  virtual ~RetentionStore() = default;

  // Deletes frames (and batches left empty) received before `receivedBefore`
  // (Unix seconds). Returns the number of frames deleted.
  virtual Result<int64_t> prune(int64_t receivedBefore) = 0;
  // One bounded step of prune(), in a transaction of its own: a few
  // thousand frames, or a few hundred batches once the frames are gone.
  // Batches are stored between steps, so a batch waits for one step at most
  // however much there is to delete. Steps until `finished` leave what
  // prune() leaves.
  virtual Result<PruneProgress> pruneStep(int64_t receivedBefore) = 0;
  // Forgets the body digests of batches received before `receivedBefore`;
  // the number forgotten.
  virtual Result<int64_t> pruneDigests(int64_t receivedBefore) = 0;
  // Deletes history of hours before `before`, with incidents resolved
  // before it. Returns the hourly rows deleted.
  virtual Result<int64_t> pruneHistory(int64_t before) = 0;
  // One bounded step of pruneHistory(), in a transaction of its own: the
  // oldest day of hours and the oldest week of days of each kind, with the
  // months, withheld hours and incidents due. `deleted` counts hourly rows;
  // steps until `finished` leave what pruneHistory() leaves, so a database
  // that kept a year too much is pruned without holding the writer for it.
  virtual Result<PruneProgress> pruneHistoryStep(int64_t before) = 0;
};

}  // namespace ixsentry::receiver
