// The text form of a MAC address in records and reports: six lower-case
// hexadecimal pairs joined by colons, "ff:ff:ff:ff:ff:ff".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "decoder/frame_decoder.h"

namespace ixsentry {

inline constexpr size_t macTextLength = 17;

// Writes exactly macTextLength characters to `out` (no terminating NUL).
inline void writeMACText(const MACAddress& mac, char* out) {
  constexpr char hexDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < mac.size(); ++i) {
    if (i != 0) *out++ = ':';
    *out++ = hexDigits[mac[i] >> 4];
    *out++ = hexDigits[mac[i] & 0x0f];
  }
}

// One allocation: the text is longer than a short string fits in place.
inline std::string macText(const MACAddress& mac) {
  std::string text(macTextLength, ':');
  writeMACText(mac, text.data());
  return text;
}

// True for exactly the text writeMACText makes: six lower-case hexadecimal
// pairs joined by colons.
inline bool isMACText(std::string_view text) {
  if (text.size() != macTextLength) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i % 3 == 2 ? c != ':' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace ixsentry
