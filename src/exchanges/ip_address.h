// IP addresses and interface addresses as the exchange table and the capture
// sessions handle them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ixsentry {

struct IPAddress {
  bool isIPv4 = false;
  // IPv4 uses the first 4 bytes; IPv6 all 16.
  std::array<uint8_t, 16> bytes{};

  // Dotted decimal or IPv6 text without zone. An IPv4-mapped IPv6 address
  // (::ffff:a.b.c.d) parses as the IPv4 address it carries.
  static std::optional<IPAddress> parse(std::string_view text);
  static IPAddress fromIPv4(const std::array<uint8_t, 4>& raw);
  static IPAddress fromIPv6(const std::array<uint8_t, 16>& raw);  // unmaps ::ffff:a.b.c.d

  // Dotted decimal, or the compressed lower-case IPv6 form of RFC 5952.
  std::string text() const;

  friend bool operator==(const IPAddress&, const IPAddress&) = default;
};

// An address with a prefix length: a table prefix, or an address assigned to
// an interface (host bits kept).
struct IPPrefix {
  IPAddress address;
  int length = 0;

  // "address/length" with a decimal length of at most 32 (IPv4) or 128 (IPv6).
  static std::optional<IPPrefix> parse(std::string_view text);
  // True when `candidate` is of the same family and its first `length` bits
  // equal this prefix's.
  bool contains(const IPAddress& candidate) const;
  // "192.0.2.10/24", "2001:db8::10/64".
  std::string text() const;
};

}  // namespace ixsentry
