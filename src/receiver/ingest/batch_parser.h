// Strict readers for the two upload forms the daemon posts. Anything that is
// not a batch the daemon could have written is refused as a whole, so a
// damaged upload never leaves half a batch behind.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "receiver/ingest/batch_rejection.h"
#include "receiver/store/received_batch.h"
#include "wire/base64.h"            // decodeBase64
#include "wire/json_form_reader.h"  // largestUploadFrame
#include "wire/rfc3339_time.h"      // parseRFC3339

namespace ixsentry::receiver {

// The records of an accepted body, or why it was refused: the rejection
// carries the fixed code the metrics count beside the reason for the sender.
using BatchReading = std::expected<std::vector<ReceivedFrame>, BatchRejection>;

// What one upload may hold. A daemon sends at most 1,001 samples in a pcap
// file and frames no longer than its capture snap length (largestUploadFrame,
// wire/json_form_reader.h); more is refused (RejectionCode::TooLarge,
// answered 413) before it costs memory or write time.
inline constexpr size_t mostPcapRecords = 10000;

// The JSON array of report records, read by wire/'s strict reader
// (readBadPackets). The exchange of each record comes from its interface
// addresses through the embedded exchange table. `allocated`: the bytes
// from body.data() on that may be read (readBadPackets); a request's body
// has room enough to be read where it lies (bodyReadAhead).
BatchReading parseKnownBadBatch(std::string_view body, size_t allocated = 0);

// The same over a body it may overwrite (a request's, which nothing reads
// after its batch is read): each frame is decoded over its own base64 text
// and taken where it lies, so the frames are no copy of their own. The body
// then no longer holds the posted text (its digest is to be taken first) and
// is to be kept for as long as the frames are used. The frames are read into
// `room`, emptied first: a list kept from an earlier batch spares taking its
// memory afresh.
BatchReading parseKnownBadBatchInPlace(std::span<char> body, size_t allocated = 0,
                                       std::vector<ReceivedFrame> room = {});

// The same, a chunk of at most `chunkRecords` records at a time: each chunk
// goes to `take` once full, the last at the end, and is emptied when `take`
// returns (its memory is then used for the next). The rejection when the
// body is refused: chunks handed over before then are to be thrown away.
std::optional<BatchRejection> readKnownBadBatch(std::string_view body, size_t allocated, size_t chunkRecords,
                                                const std::function<void(std::vector<ReceivedFrame>&)>& take);

// The pcap file of unknown samples: microsecond timestamps whose microseconds
// field carries the exchange LAN id and whose seconds field is when the
// daemon's collector took the sample; Ethernet link type; every record holds
// at least an Ethernet header. Compressed files are refused (the daemon never
// compresses, and inflating would let a small body grow without bound). A
// microseconds field of a second or more names no exchange and is refused.
// The frames are taken where they lie in `body`, which the caller keeps for
// as long as it uses them.
BatchReading parseUnknownPcap(std::string_view body);

}  // namespace ixsentry::receiver
