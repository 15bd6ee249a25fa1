// What retention deletes: old frames, old body digests, old history.
#pragma once

#include <cstdint>

#include "common/result.h"

namespace ixsentry::receiver {

class RetentionStore {
 public:
  virtual ~RetentionStore() = default;

  // Deletes frames (and batches left empty) received before `receivedBefore`
  // (Unix seconds). Returns the number of frames deleted.
  virtual Result<int64_t> prune(int64_t receivedBefore) = 0;
  // Forgets the body digests of batches received before `receivedBefore`;
  // the number forgotten.
  virtual Result<int64_t> pruneDigests(int64_t receivedBefore) = 0;
  // Deletes history of hours before `before`, with incidents resolved
  // before it. Returns the hourly rows deleted.
  virtual Result<int64_t> pruneHistory(int64_t before) = 0;
};

}  // namespace ixsentry::receiver
