// The value of one hexadecimal digit, for the readers of MAC and IPv6 texts.
#pragma once

namespace ixsentry {

// 0..15 for a digit of either case, -1 for anything else.
inline constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace ixsentry
