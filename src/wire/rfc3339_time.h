// The time rule of the report JSON: an RFC 3339 date-time with the
// sub-second digits trimmed and "Z" for UTC, written by the daemon and the
// quarantine tool, read back by the receiver.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "wire/bad_packet.h"

namespace ixsentry {

// Appends `when` as "2021-03-01T12:00:05.00012Z" (a quoted JSON string).
// Fails, leaving `out` unchanged, for a time whose local year is outside
// 0..9999 (RFC 3339 has exactly four year digits) and for a zone offset of 24
// hours or more (it has only two hour digits).
Result<void> appendRFC3339Time(std::string& out, const CaptureTime& when);

// "2021-03-01T12:00:05.00012Z" in the daemon's notation (the fraction without
// trailing zeros, "Z" or a numeric offset), normalised to UTC: exactly the
// texts appendRFC3339Time writes.
Result<CaptureTime> parseRFC3339(std::string_view text);

}  // namespace ixsentry
