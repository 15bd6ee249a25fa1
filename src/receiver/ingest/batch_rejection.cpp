/*
 * Turns a rejection code into its fixed text; a value outside the enumerators falls past the
 * switch and reads as "internal", so the result is never null.
 */
#include "receiver/ingest/batch_rejection.h"

namespace ixsentry::receiver {

const char* rejectionCodeText(RejectionCode code) {
  switch (code) {
    case RejectionCode::Malformed: return "malformed";
    case RejectionCode::InvalidRecord: return "invalid-record";
    case RejectionCode::BadPcap: return "bad-pcap";
    case RejectionCode::TooLarge: return "too-large";
    case RejectionCode::Internal: return "internal";
  }
  return "internal";
}

}  // namespace ixsentry::receiver
