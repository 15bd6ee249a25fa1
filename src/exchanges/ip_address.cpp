#include "exchanges/ip_address.h"

#include <charconv>

#include "common/hex_digits.h"

namespace ixsentry {
namespace {

constexpr std::array<uint8_t, 12> ipv4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isIPv4Mapped(const std::array<uint8_t, 16>& bytes) {
  for (size_t i = 0; i < ipv4MappedPrefix.size(); ++i) {
    if (bytes[i] != ipv4MappedPrefix[i]) return false;
  }
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Four decimal parts of 0..255 joined by points; no leading zeros (a leading
// zero reads as octal elsewhere, so "010" is refused rather than guessed).
std::optional<std::array<uint8_t, 4>> parseDottedDecimal(std::string_view text) {
  std::array<uint8_t, 4> out{};
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    const size_t start = at;
    unsigned value = 0;
    while (at < text.size() && isDigit(text[at]) && at - start < 3) value = value * 10 + (text[at++] - '0');
    const size_t digits = at - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    out[part] = static_cast<uint8_t>(value);
  }
  if (at != text.size()) return std::nullopt;
  return out;
}

// Up to eight groups of one to four hexadecimal digits, at most one "::"
// standing for one or more zero groups, and optionally a dotted-decimal IPv4
// address in place of the last two groups.
std::optional<std::array<uint8_t, 16>> parseIPv6Text(std::string_view text) {
  std::array<uint8_t, 16> out{};
  int groups = 0;  // 16-bit groups written so far
  int gapAt = -1;  // group index where "::" stands
  size_t at = 0;
  if (text.starts_with("::")) {
    gapAt = 0;
    at = 2;
  } else if (text.starts_with(":")) {
    return std::nullopt;
  }
  while (at < text.size()) {
    if (groups == 8) return std::nullopt;
    // An embedded IPv4 address ends the text and fills two groups.
    const size_t nextColon = text.find(':', at);
    if (nextColon == std::string_view::npos && text.find('.', at) != std::string_view::npos) {
      if (groups > 6) return std::nullopt;
      const auto ipv4 = parseDottedDecimal(text.substr(at));
      if (!ipv4) return std::nullopt;
      for (int i = 0; i < 4; ++i) out[groups * 2 + i] = (*ipv4)[i];
      groups += 2;
      at = text.size();
      break;
    }
    unsigned value = 0;
    const size_t start = at;
    while (at < text.size() && at - start < 4 && hexDigitValue(text[at]) >= 0)
      value = value * 16 + hexDigitValue(text[at++]);
    if (at == start) return std::nullopt;
    out[groups * 2] = static_cast<uint8_t>(value >> 8);
    out[groups * 2 + 1] = static_cast<uint8_t>(value);
    ++groups;
    if (at == text.size()) break;
    if (text[at] != ':') return std::nullopt;  // a fifth digit, a zone or junk
    ++at;
    if (at < text.size() && text[at] == ':') {
      if (gapAt >= 0) return std::nullopt;
      gapAt = groups;
      ++at;
    } else if (at == text.size()) {
      return std::nullopt;  // a single trailing colon
    }
  }
  if (gapAt < 0) {
    if (groups != 8) return std::nullopt;
    return out;
  }
  if (groups == 8) return std::nullopt;  // "::" must stand for at least one group
  // Move the groups after the gap to the end; the gap becomes zeros.
  const int moved = groups - gapAt;
  std::array<uint8_t, 16> shifted{};
  for (int i = 0; i < gapAt * 2; ++i) shifted[i] = out[i];
  for (int i = 0; i < moved * 2; ++i) shifted[16 - moved * 2 + i] = out[gapAt * 2 + i];
  return shifted;
}

void appendDecimal(std::string& out, unsigned value) {
  char digits[4];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

void appendDottedDecimal(std::string& out, const uint8_t* bytes) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out.push_back('.');
    appendDecimal(out, bytes[i]);
  }
}

}  // namespace

std::optional<IPAddress> IPAddress::parse(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    const auto ipv4 = parseDottedDecimal(text);
    if (!ipv4) return std::nullopt;
    return fromIPv4(*ipv4);
  }
  const auto ipv6 = parseIPv6Text(text);
  if (!ipv6) return std::nullopt;
  return fromIPv6(*ipv6);
}

IPAddress IPAddress::fromIPv4(const std::array<uint8_t, 4>& raw) {
  IPAddress address;
  address.isIPv4 = true;
  for (int i = 0; i < 4; ++i) address.bytes[i] = raw[i];
  return address;
}

IPAddress IPAddress::fromIPv6(const std::array<uint8_t, 16>& raw) {
  if (isIPv4Mapped(raw)) return fromIPv4({raw[12], raw[13], raw[14], raw[15]});
  IPAddress address;
  address.bytes = raw;
  return address;
}

std::string IPAddress::text() const {
  std::string out;
  if (isIPv4) {
    appendDottedDecimal(out, bytes.data());
    return out;
  }
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>((bytes[i * 2] << 8) | bytes[i * 2 + 1]);
  // The longest run of two or more zero groups becomes "::"; of equal runs
  // the first; a lone zero group stays "0".
  int bestStart = -1;
  int bestLength = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int end = i;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - i > bestLength) {
      bestStart = i;
      bestLength = end - i;
    }
    i = end;
  }
  // Only an address with a mapped IPv4 prefix that was never unmapped (the
  // network part of a short mapped prefix) reaches here with this form.
  const bool mixed = isIPv4Mapped(bytes);
  const int hexGroups = mixed ? 6 : 8;
  if (bestStart + bestLength > hexGroups) bestLength = hexGroups - bestStart;
  for (int i = 0; i < hexGroups; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLength - 1;
      continue;
    }
    if (i > 0 && i != bestStart + bestLength) out.push_back(':');
    constexpr char lowerHex[] = "0123456789abcdef";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (groups[i] >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        out.push_back(lowerHex[digit]);
        started = true;
      }
    }
  }
  if (mixed) {
    out.push_back(':');
    appendDottedDecimal(out, bytes.data() + 12);
  }
  return out;
}

std::optional<IPPrefix> IPPrefix::parse(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view addressText = text.substr(0, slash);
  const std::string_view lengthText = text.substr(slash + 1);
  if (lengthText.empty() || lengthText.size() > 3 || (lengthText.size() > 1 && lengthText[0] == '0')) {
    return std::nullopt;
  }
  int length = 0;
  for (char c : lengthText) {
    if (!isDigit(c)) return std::nullopt;
    length = length * 10 + (c - '0');
  }

  IPPrefix prefix;
  if (addressText.find(':') == std::string_view::npos) {
    const auto ipv4 = parseDottedDecimal(addressText);
    if (!ipv4 || length > 32) return std::nullopt;
    prefix.address = IPAddress::fromIPv4(*ipv4);
    prefix.length = length;
    return prefix;
  }
  const auto ipv6 = parseIPv6Text(addressText);
  if (!ipv6 || length > 128) return std::nullopt;
  if (isIPv4Mapped(*ipv6) && length >= 96) {
    // Written in mapped form but covering the whole mapping: an IPv4
    // prefix, as the mapped addresses inside it are IPv4 addresses.
    prefix.address = IPAddress::fromIPv4({(*ipv6)[12], (*ipv6)[13], (*ipv6)[14], (*ipv6)[15]});
    prefix.length = length - 96;
    return prefix;
  }
  // Kept as IPv6 bytes even when mapped: a shorter prefix is an IPv6 network.
  prefix.address.isIPv4 = false;
  prefix.address.bytes = *ipv6;
  prefix.length = length;
  return prefix;
}

bool IPPrefix::contains(const IPAddress& candidate) const {
  if (candidate.isIPv4 != address.isIPv4) return false;
  const int bits = address.isIPv4 ? 32 : 128;
  if (length < 0 || length > bits) return false;
  const int wholeBytes = length / 8;
  for (int i = 0; i < wholeBytes; ++i) {
    if (candidate.bytes[i] != address.bytes[i]) return false;
  }
  const int restBits = length % 8;
  if (restBits == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - restBits));
  return (candidate.bytes[wholeBytes] & mask) == (address.bytes[wholeBytes] & mask);
}

std::string IPPrefix::text() const {
  std::string out = address.text();
  out.push_back('/');
  appendDecimal(out, static_cast<unsigned>(length));
  return out;
}

}  // namespace ixsentry
