// The ingest side of the store: a batch goes in whole, once.
#pragma once

#include "common/result.h"
#include "receiver/store/received_batch.h"

namespace ixsentry::receiver {

enum class StoreOutcome {
  Stored,
  AlreadyStored,  // the same body was stored before; nothing was written
};

class BatchWriter {
 public:
  virtual ~BatchWriter() = default;

  // Stores the batch and all its frames in one transaction: afterwards either
  // everything is stored or nothing is. A batch whose body digest was stored
  // before (by this receiver or another on the same database, even at the
  // same moment) is not stored again.
  virtual Result<StoreOutcome> storeBatch(const ReceivedBatch& batch) = 0;
};

}  // namespace ixsentry::receiver
