// The ingest side of the store: a batch goes in whole, once.
#pragma once

#include <functional>
#include <span>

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

  // The same for a batch whose frames come a chunk at a time, so that a
  // batch of hundreds of thousands of records is never held whole:
  // `produce` runs once, inside the batch's transaction (unless the body was
  // stored before), and hands each chunk to the sink, which stores it and
  // adds it to the batch's history; the chunk may be reused once the sink
  // returns. `batch` gives everything but the frames. When `produce` or the
  // sink fails, nothing of the batch is stored and that error is returned.
  using FrameSink = std::function<Result<void>(std::span<const ReceivedFrame> chunk)>;
  using FrameProducer = std::function<Result<void>(const FrameSink& sink)>;
  virtual Result<StoreOutcome> storeBatchInChunks(const ReceivedBatch& batch, const FrameProducer& produce) = 0;
};

}  // namespace ixsentry::receiver
