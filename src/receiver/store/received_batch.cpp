/*
 * Gives a batch kind's text; whatever is not KnownBad reads "unknown".
 */
#include "receiver/store/received_batch.h"

namespace ixsentry::receiver {

const char* batchKindName(BatchKind kind) { return kind == BatchKind::KnownBad ? "known-bad" : "unknown"; }

}  // namespace ixsentry::receiver
