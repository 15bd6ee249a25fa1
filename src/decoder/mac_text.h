// The text form of a MAC address in records and reports: six lower-case
// hexadecimal pairs joined by colons, "ff:ff:ff:ff:ff:ff"; and the reader of
// that form and of the looser ones member exports and operators write.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/hex_digits.h"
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

// "02:00:00:00:00:01", or with dashes, in either case (the forms member
// exports and operators write; each separator may be either).
inline std::optional<MACAddress> parseMACText(std::string_view text) {
  if (text.size() != macTextLength) return std::nullopt;
  MACAddress mac{};
  for (size_t i = 0; i < mac.size(); ++i) {
    const int high = hexDigitValue(text[i * 3]);
    const int low = hexDigitValue(text[i * 3 + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    if (i < 5 && text[i * 3 + 2] != ':' && text[i * 3 + 2] != '-') return std::nullopt;
    mac[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return mac;
}

// Only the daemon's own form (isMACText), so that writing the bytes back
// gives the same text.
inline std::optional<MACAddress> parseOwnMACText(std::string_view text) {
  if (!isMACText(text)) return std::nullopt;
  return parseMACText(text);
}

}  // namespace ixsentry
