/*
 * Appends bytes to a string as base64 text: whole groups of three bytes become four characters
 * each, and a last group of one or two bytes is padded.
 */
#include "badpackettypes/base64.h"

namespace ixsentry {
namespace {
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

void appendBase64(std::string& out, std::span<const uint8_t> bytes) {
  const size_t start = out.size();
  out.resize(start + base64Length(bytes.size()));
  // Taken only after the resize, which may move the string's buffer.
  char* write = out.data() + start;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    write[0] = alphabet[(group >> 18) & 0x3F];
    write[1] = alphabet[(group >> 12) & 0x3F];
    write[2] = alphabet[(group >> 6) & 0x3F];
    write[3] = alphabet[group & 0x3F];
    write += 4;
  }
  const size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // A single left-over byte 0x4D gives "TQ==": its low two bits open the second character, filled
  // up with zeros.
  uint32_t group = uint32_t{bytes[i]} << 16;
  if (rest == 2) group |= uint32_t{bytes[i + 1]} << 8;
  write[0] = alphabet[(group >> 18) & 0x3F];
  write[1] = alphabet[(group >> 12) & 0x3F];
  write[2] = rest == 2 ? alphabet[(group >> 6) & 0x3F] : '=';
  write[3] = '=';
}

}  // namespace ixsentry
