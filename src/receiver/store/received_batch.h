// What the receiver takes from one POST: the frames of a batch, each with the
// exchange LAN it was seen on, ready to be stored in one transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire/bad_packet.h"

namespace ixsentry::receiver {

enum class BatchKind : uint8_t {
  KnownBad,  // JSON report records, posted every minute
  Unknown,   // pcap file of sampled unknown frames
};

// "known-bad" / "unknown": the text stored in the database and shown in the
// API and the metrics.
const char* batchKindName(BatchKind kind);

struct ReceivedFrame {
  int64_t exchangeId = 0;                       // PeeringDB exchange LAN id; 0 when none is known
  std::string sourceMAC;                        // "aa:bb:cc:dd:ee:ff"
  std::string label;                            // rule label, or "unknown"
  std::vector<uint8_t> frame;                   // the whole frame from the Ethernet header on
  CaptureTime captured;                         // UTC
  std::vector<std::string> interfaceAddresses;  // "192.0.2.10/24"; empty for unknown samples
  // The member the export gave the MAC on arrival; kept in the history, and
  // what an incident is about.
  std::optional<int64_t> memberAsn;
  std::string memberName;
};

struct ReceivedBatch {
  BatchKind kind = BatchKind::KnownBad;
  std::string sender;      // the posting daemon's address
  int64_t receivedAt = 0;  // Unix seconds
  std::vector<ReceivedFrame> frames;
  // Records the daemon counted but did not send during a storm (its per-pair
  // cap or memory budget), from the request's X-Ixsentry-Withheld header.
  int64_t withheld = 0;
  // The SHA-256 of the body as posted, in hex: a daemon posts the same bytes
  // again when it did not see the answer, and a body stored before is not
  // stored again. Empty: not checked.
  std::string bodyDigest;
};

}  // namespace ixsentry::receiver
