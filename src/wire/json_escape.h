// What a JSON string escape stands for, in the reader of the daemon's upload
// form: the rules (which escapes exist, that surrogates come in pairs) are
// the receiver's own, whatever finds the strings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ixsentry {

// Appends one Unicode code point as UTF-8.
inline void appendUTF8(std::string& out, uint32_t codePoint) {
  if (codePoint < 0x80) {
    out.push_back(static_cast<char>(codePoint));
  } else if (codePoint < 0x800) {
    out.push_back(static_cast<char>(0xc0 | codePoint >> 6));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3f)));
  } else if (codePoint < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | codePoint >> 12));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | codePoint >> 18));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3f)));
  }
}

// Four hexadecimal digits at `at`, which moves past those read.
inline bool readHex4(std::string_view text, size_t& at, uint32_t& value) {
  if (at + 4 > text.size()) return false;
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = text[at++];
    uint32_t nibble;
    if (c >= '0' && c <= '9')
      nibble = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      nibble = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      nibble = static_cast<uint32_t>(c - 'A' + 10);
    else
      return false;
    value = value << 4 | nibble;
  }
  return true;
}

enum class JSONEscape { Appended, Truncated, BadEscape, LoneSurrogate };

// Reads the escape whose backslash is just before `at`, appends what it
// stands for to `out` and moves `at` past it. A \u escape of a high
// surrogate must be followed by one of a low surrogate; the pair is one code
// point.
inline JSONEscape appendJSONEscape(std::string_view text, size_t& at, std::string& out) {
  if (at >= text.size()) return JSONEscape::Truncated;
  const char e = text[at++];
  switch (e) {
    case '"':
    case '\\':
    case '/': out.push_back(e); return JSONEscape::Appended;
    case 'b': out.push_back('\b'); return JSONEscape::Appended;
    case 'f': out.push_back('\f'); return JSONEscape::Appended;
    case 'n': out.push_back('\n'); return JSONEscape::Appended;
    case 'r': out.push_back('\r'); return JSONEscape::Appended;
    case 't': out.push_back('\t'); return JSONEscape::Appended;
    case 'u': break;
    default: return JSONEscape::BadEscape;
  }
  uint32_t codePoint;
  if (!readHex4(text, at, codePoint)) return JSONEscape::BadEscape;
  if (codePoint >= 0xd800 && codePoint <= 0xdbff) {
    uint32_t low;
    if (text.substr(at, 2) != "\\u") return JSONEscape::LoneSurrogate;
    at += 2;
    if (!readHex4(text, at, low) || low < 0xdc00 || low > 0xdfff) return JSONEscape::LoneSurrogate;
    codePoint = 0x10000 + ((codePoint - 0xd800) << 10) + (low - 0xdc00);
  } else if (codePoint >= 0xdc00 && codePoint <= 0xdfff) {
    return JSONEscape::LoneSurrogate;
  }
  appendUTF8(out, codePoint);
  return JSONEscape::Appended;
}

}  // namespace ixsentry
