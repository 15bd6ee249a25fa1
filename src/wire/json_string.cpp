/*
 * Scans text byte by byte, once from front to back, to check UTF-8, repair it or write it as a
 * JSON string. The three public scans step over ASCII themselves and ask utf8SequenceLength about
 * each byte of 0x80 or above, so they agree on what is invalid. A refused byte moves a scan on by
 * one byte only, so a valid character right after it is still found.
 */
#include "wire/json_string.h"

#include <array>
#include <cstdint>

namespace ixsentry {
namespace {

// True for the ASCII bytes that are copied as they are.
constexpr std::array<bool, 128> makePlainASCII() {
  std::array<bool, 128> plain{};
  // Bytes below 0x20 keep the false of the empty table; 0x7F lies inside the loop and so is copied
  // as it is.
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  plain['"'] = false;
  plain['\\'] = false;
  plain['<'] = false;
  plain['>'] = false;
  plain['&'] = false;
  return plain;
}
constexpr std::array<bool, 128> plainASCII = makePlainASCII();

constexpr char lowerHex[] = "0123456789abcdef";

bool isContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

// Needs at < text.size(). An ASCII lead also gives 0, so callers must deal with bytes below 0x80
// first or they would take them for invalid.
size_t utf8SequenceLength(std::string_view text, size_t at) {
  const auto byteAt = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byteAt(at);
  const size_t left = text.size() - at;
  if (lead >= 0xC2 && lead <= 0xDF) {
    return left >= 2 && isContinuation(byteAt(at + 1)) ? 2 : 0;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (left < 3) return 0;
    const uint8_t second = byteAt(at + 1);
    // E0 9F BF, for example, would spell U+07FF, which fits in two bytes, so the second byte must
    // be at least A0.
    const uint8_t low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
    const uint8_t high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    if (second < low || second > high) return 0;
    return isContinuation(byteAt(at + 2)) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (left < 4) return 0;
    const uint8_t second = byteAt(at + 1);
    const uint8_t low = lead == 0xF0 ? 0x90 : 0x80;   // no overlong forms
    // F4 90 80 80 would be U+110000, one past the last code point.
    const uint8_t high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    if (second < low || second > high) return 0;
    return isContinuation(byteAt(at + 2)) && isContinuation(byteAt(at + 3)) ? 4 : 0;
  }
  return 0;  // a continuation byte, C0/C1 or F5..FF
}

namespace {

void appendEscapedASCII(std::string& out, uint8_t c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      const char escaped[6] = {'\\', 'u', '0', '0', lowerHex[c >> 4], lowerHex[c & 0x0F]};
      out.append(escaped, sizeof escaped);
      return;
    }
  }
}

}  // namespace

bool isValidUTF8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t length = utf8SequenceLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string replacingInvalidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t length = static_cast<uint8_t>(text[i]) < 0x80 ? 1 : utf8SequenceLength(text, i);
    if (length == 0) {
      // One bad byte becomes three, so the result can outgrow the reserved size: 61 FF 62 turns
      // into five bytes.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(text.data() + i, length);
    i += length;
  }
  return out;
}

void appendJSONString(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t copiedUpTo = 0;  // text[copiedUpTo, i) is waiting to be copied as is
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    if (c < 0x80) {
      if (plainASCII[c]) {
        ++i;
        continue;
      }
      // The waiting run has to go out before the escape, or the text would change order. For a<b
      // this appends "a", then the escape, and the next run starts at b.
      out.append(text.data() + copiedUpTo, i - copiedUpTo);
      appendEscapedASCII(out, c);
      copiedUpTo = ++i;
      continue;
    }
    const size_t length = utf8SequenceLength(text, i);
    if (length == 0) {
      out.append(text.data() + copiedUpTo, i - copiedUpTo);
      out += "\\ufffd";
      copiedUpTo = ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (length == 3 && c == 0xE2 && static_cast<uint8_t>(text[i + 1]) == 0x80 &&
        (static_cast<uint8_t>(text[i + 2]) & 0xFE) == 0xA8) {
      out.append(text.data() + copiedUpTo, i - copiedUpTo);
      out += static_cast<uint8_t>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      copiedUpTo = i;
      continue;
    }
    i += length;
  }
  // Copies the run after the last escape; text that needed no escape is copied whole here, in one
  // append.
  out.append(text.data() + copiedUpTo, text.size() - copiedUpTo);
  out.push_back('"');
}

}  // namespace ixsentry
