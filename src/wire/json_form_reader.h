// The reader of the known-bad batch's JSON form (json_form.h writes it):
// strict, so anything that is not a batch the daemon could have written is
// refused as a whole and a damaged upload never leaves half a batch behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wire/bad_packet.h"

namespace ixsentry {

// A frame longer than this is no capture of the daemon's (its snap length is
// smaller) and is refused with `WireRejectionCode::TooLarge`.
inline constexpr size_t largestUploadFrame = 262144;

// One record as read from the JSON form.
struct ReadBadPacket {
  std::string sourceMAC;                        // "aa:bb:cc:dd:ee:ff"
  std::string label;                            // a rule label
  std::vector<uint8_t> frame;                   // the whole frame from the Ethernet header on...
  std::span<const uint8_t> frameInBody;         // ...or where it lies in the body (readBadPacketsInPlace)
  CaptureTime captured;                         // UTC
  std::vector<std::string> interfaceAddresses;  // "192.0.2.10/24"; empty for null

  std::span<const uint8_t> bytes() const { return frameInBody.empty() ? std::span<const uint8_t>(frame) : frameInBody; }
};

// Why a body was refused: a fixed code and a one-line reason for the sender
// that never quotes the body.
enum class WireRejectionCode {
  Malformed,      // not the JSON form of a batch
  InvalidRecord,  // a record whose fields a daemon could not have written
  TooLarge,       // a frame longer than an upload may carry
  Internal,       // the body could not be indexed (memory)
};
struct WireRejection {
  WireRejectionCode code = WireRejectionCode::Malformed;
  std::string reason;
};

// Reads the JSON array of report records, handing each record to `take` as
// soon as it is read whole (the record may be moved from). Every record must
// have exactly the six members (in any order, each once), with a 17-character
// lower-case MAC that matches the frame's own source address, a rule label,
// canonical base64 of at least an Ethernet header, an RFC 3339 time in the
// daemon's own notation, parseable interface addresses (or null) and
// exchange id 0. `null` and `[]` are empty batches. On refusal, records
// already handed over are to be thrown away by the caller.
//
// `allocated` is how many bytes from body.data() on may be read (at least
// body.size()): with 64 past the end the body is read where it lies;
// without, a copy of it with that room is made first.
std::optional<WireRejection> readBadPackets(std::string_view body, const std::function<void(ReadBadPacket&)>& take,
                                            size_t allocated = 0);

// The same over a body it may overwrite: each record's frame is decoded over
// its own base64 text, and `frameInBody` shows it there (`frame` stays
// empty), so that no frame is copied out of the body. The body holds no
// longer the text it held, and must outlive the records' frames.
std::optional<WireRejection> readBadPacketsInPlace(std::span<char> body,
                                                   const std::function<void(ReadBadPacket&)>& take,
                                                   size_t allocated = 0);

}  // namespace ixsentry
