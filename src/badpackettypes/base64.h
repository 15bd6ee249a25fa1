// Standard base64 (RFC 4648: "+" and "/", padded with "=", no line breaks),
// the form the report JSON carries frame bytes in.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ixsentry {

inline constexpr size_t base64Length(size_t byteCount) { return (byteCount + 2) / 3 * 4; }

void appendBase64(std::string& out, std::span<const uint8_t> bytes);

}  // namespace ixsentry
