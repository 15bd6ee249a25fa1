// Strict readers for the two upload forms the daemon posts. Anything that is
// not a batch the daemon could have written is refused as a whole, so a
// damaged upload never leaves half a batch behind.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "receiver/ingest/batch_rejection.h"
#include "receiver/store/received_batch.h"

namespace ixsentry::receiver {

// The records of an accepted body, or why it was refused: the rejection
// carries the fixed code the metrics count beside the reason for the sender.
using BatchReading = std::expected<std::vector<ReceivedFrame>, BatchRejection>;

// What one upload may hold. A daemon sends at most 1,001 samples in a pcap
// file and frames no longer than its capture snap length; more is refused
// (RejectionCode::TooLarge, answered 413) before it costs memory or write time.
inline constexpr size_t largestUploadFrame = 262144;
inline constexpr size_t mostPcapRecords = 10000;

// The JSON array of report records. Every record must have exactly the six
// members (in any order, each once), with a 17-character lower-case MAC that
// matches the frame's own source address, a rule label, canonical base64 of
// at least an Ethernet header, an RFC 3339 time in the daemon's own notation,
// parseable interface addresses (or null) and exchange id 0. `null` and `[]`
// are empty batches. The exchange of each record comes from its interface
// addresses through the embedded exchange table.
BatchReading parseKnownBadBatch(std::string_view body);

// The pcap file of unknown samples: microsecond timestamps whose microseconds
// field carries the exchange LAN id and whose seconds field is when the
// daemon's collector took the sample; Ethernet link type; every record holds
// at least an Ethernet header. Compressed files are refused (the daemon never
// compresses, and inflating would let a small body grow without bound). A
// microseconds field of a second or more names no exchange and is refused.
BatchReading parseUnknownPcap(std::string_view body);

// "2021-03-01T12:00:05.00012Z" in the daemon's notation (the fraction without
// trailing zeros, "Z" or a numeric offset), normalised to UTC.
Result<CaptureTime> parseRFC3339(std::string_view text);

// Canonical standard base64 (padded, no line breaks, unused bits zero).
Result<std::vector<uint8_t>> decodeBase64(std::string_view text);

}  // namespace ixsentry::receiver
