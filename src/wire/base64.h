// Standard base64 (RFC 4648: "+" and "/", padded with "=", no line breaks),
// the form the report JSON carries frame bytes in.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace ixsentry {

inline constexpr size_t base64Length(size_t byteCount) { return (byteCount + 2) / 3 * 4; }

void appendBase64(std::string& out, std::span<const uint8_t> bytes);

// Canonical standard base64 (padded, no line breaks, unused bits zero): only
// the text appendBase64 writes for some bytes decodes.
Result<std::vector<uint8_t>> decodeBase64(std::string_view text);

// The same into `out`, which has room for text.size() / 4 * 3 bytes; the
// count written. `out` may be the text's own first byte: the bytes then
// replace the text from its start.
Result<size_t> decodeBase64Into(std::string_view text, uint8_t* out);

}  // namespace ixsentry
