/*
 * Turns bytes into padded base64 text and back. Encoding joins three bytes into a 24-bit group and
 * cuts it into four 6-bit digits, then pads a group for one or two leftover bytes. Decoding looks
 * each character up in a table built at compile time; the work is done in one routine, which the
 * vector form calls with a buffer of its own.
 */
#include "wire/base64.h"

namespace ixsentry {
namespace {
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

void appendBase64(std::string& out, std::span<const uint8_t> bytes) {
  const size_t start = out.size();
  // The text grows once to its final length, and the write pointer is taken only afterwards,
  // because growing may move the buffer.
  out.resize(start + base64Length(bytes.size()));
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
  // A lone byte 0x4D becomes the group 0x4D0000, whose first two digits are 19 and 16, so the text
  // is "TQ==".
  uint32_t group = uint32_t{bytes[i]} << 16;
  if (rest == 2) group |= uint32_t{bytes[i + 1]} << 8;
  write[0] = alphabet[(group >> 18) & 0x3F];
  write[1] = alphabet[(group >> 12) & 0x3F];
  write[2] = rest == 2 ? alphabet[(group >> 6) & 0x3F] : '=';
  write[3] = '=';
}

namespace {

// The value of each base64 digit; -1 for anything else, padding included.
struct Base64Values {
  int8_t of[256];
  constexpr Base64Values() : of() {
    for (int c = 0; c < 256; ++c) of[c] = -1;
    for (int c = 'A'; c <= 'Z'; ++c) of[c] = static_cast<int8_t>(c - 'A');
    for (int c = 'a'; c <= 'z'; ++c) of[c] = static_cast<int8_t>(c - 'a' + 26);
    for (int c = '0'; c <= '9'; ++c) of[c] = static_cast<int8_t>(c - '0' + 52);
    of[static_cast<unsigned char>('+')] = 62;
    of[static_cast<unsigned char>('/')] = 63;
  }
};
constexpr Base64Values base64Values;

}  // namespace

// A bad digit is found only when its group is reached, so on failure the groups before it have
// already been written to `out`.
Result<size_t> decodeBase64Into(std::string_view text, uint8_t* out) {
  if (text.size() % 4 != 0) return fail("the length is not a multiple of four");
  // Padding ends the text; a '=' anywhere else has no digit value and is
  // refused with the other non-digits.
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  // A plain char may be signed; without the cast a byte of 0x80 or above could index before the
  // table.
  const auto digit = [](char c) { return base64Values.of[static_cast<unsigned char>(c)]; };
  // Each group of four digits is read whole before its three bytes are
  // written, so bytes written over the text itself never overtake it.
  size_t written = 0;
  const size_t fullGroups = text.size() / 4 - (padding != 0);
  for (size_t group = 0; group < fullGroups; ++group) {
    const char* in = text.data() + group * 4;
    const int a = digit(in[0]), b = digit(in[1]), c = digit(in[2]), d = digit(in[3]);
    // Digits are 0 to 63, so the OR is negative exactly when one of the four is -1.
    if ((a | b | c | d) < 0) return fail("a character that is no base64 digit");
    const uint32_t bits = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 |
                          static_cast<uint32_t>(c) << 6 | static_cast<uint32_t>(d);
    out[written++] = static_cast<uint8_t>(bits >> 16);
    out[written++] = static_cast<uint8_t>(bits >> 8);
    out[written++] = static_cast<uint8_t>(bits);
  }
  if (padding != 0) {
    const char* in = text.data() + text.size() - 4;
    const int a = digit(in[0]), b = digit(in[1]), c = padding == 1 ? digit(in[2]) : 0;
    if ((a | b | c) < 0) return fail("a character that is no base64 digit");
    // "TQ==" gives 0x4D0000 and passes the check below; "TR==" gives 0x4D1000 and is refused.
    const uint32_t bits =
        static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 | static_cast<uint32_t>(c) << 6;
    // Unused low bits must be zero, so each byte sequence has one spelling.
    if ((bits & (padding == 1 ? 0xffu : 0xffffu)) != 0) return fail("unused bits before the padding are not zero");
    out[written++] = static_cast<uint8_t>(bits >> 16);
    if (padding == 1) out[written++] = static_cast<uint8_t>(bits >> 8);
  }
  return written;
}

Result<std::vector<uint8_t>> decodeBase64(std::string_view text) {
  // Three bytes a group is the upper bound: "TQ==" starts with three and is cut to one below.
  std::vector<uint8_t> out(text.size() / 4 * 3);
  Result<size_t> written = decodeBase64Into(text, out.data());
  if (!written) return std::unexpected(written.error());
  out.resize(*written);
  return out;
}

}  // namespace ixsentry
