// Why an upload was refused: a fixed code, which the metrics count and the
// answer's status follows, beside a one-line reason for the sender.
#pragma once

#include <string>

namespace ixsentry::receiver {

enum class RejectionCode {
  Malformed,      // not the JSON form of a batch
  InvalidRecord,  // a record whose fields a daemon could not have written
  BadPcap,        // not a pcap file of unknown samples
  TooLarge,       // more or larger frames than an upload may hold
  Internal,       // the receiver could not read it (memory, indexing)
};

// "malformed", "invalid-record", "bad-pcap", "too-large", "internal": the
// reasons the metrics count.
const char* rejectionCodeText(RejectionCode code);

struct BatchRejection {
  RejectionCode code = RejectionCode::Malformed;
  std::string reason;
};

}  // namespace ixsentry::receiver
