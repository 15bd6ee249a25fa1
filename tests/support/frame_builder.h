// Builds test frames layer by layer, so a test reads as the frame it sends
// ("UDP from 5353 to 5355 over IPv4 to 224.0.0.251") instead of a hex blob.
// Each builder takes its payload and returns the bytes with its own header in
// front; lengths and checksums are filled in.
#pragma once

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ixsentry::testing {

using Bytes = std::vector<uint8_t>;
using MAC = std::array<uint8_t, 6>;
using IPv4 = std::array<uint8_t, 4>;
using IPv6 = std::array<uint8_t, 16>;

// "fe fe 03 83", "fefe0383" or "fe:fe:03:83".
inline Bytes hexBytes(std::string_view hex) {
  Bytes out;
  int pending = -1;
  for (char c : hex) {
    int nibble;
    if (c >= '0' && c <= '9')
      nibble = c - '0';
    else if (c >= 'a' && c <= 'f')
      nibble = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      nibble = c - 'A' + 10;
    else if (c == ' ' || c == ':' || c == '-')
      continue;
    else
      throw std::invalid_argument("not a hex digit in " + std::string(hex));
    if (pending < 0) {
      pending = nibble;
    } else {
      out.push_back(static_cast<uint8_t>(pending << 4 | nibble));
      pending = -1;
    }
  }
  if (pending >= 0) throw std::invalid_argument("odd number of hex digits in " + std::string(hex));
  return out;
}

inline MAC mac(std::string_view text) {
  const Bytes bytes = hexBytes(text);
  if (bytes.size() != 6) throw std::invalid_argument("not a MAC address: " + std::string(text));
  MAC out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

inline IPv4 ipv4(const char* text) {
  IPv4 out{};
  if (inet_pton(AF_INET, text, out.data()) != 1) throw std::invalid_argument(std::string("not IPv4: ") + text);
  return out;
}

inline IPv6 ipv6(const char* text) {
  IPv6 out{};
  if (inet_pton(AF_INET6, text, out.data()) != 1) throw std::invalid_argument(std::string("not IPv6: ") + text);
  return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// `count` bytes of `value`.
inline Bytes filler(size_t count, uint8_t value = 0) { return Bytes(count, value); }

// `prefix` followed by filler up to `total` bytes.
inline Bytes paddedTo(Bytes prefix, size_t total, uint8_t value = 0) {
  if (prefix.size() < total) prefix.resize(total, value);
  return prefix;
}

namespace detail {
inline void put16(Bytes& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}
inline void append(Bytes& out, const auto& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// The Internet checksum (ones' complement sum of 16-bit words).
inline uint16_t internetChecksum(const Bytes& bytes, size_t from, size_t to) {
  uint32_t sum = 0;
  for (size_t i = from; i < to; i += 2) {
    sum += static_cast<uint32_t>(bytes[i]) << 8;
    if (i + 1 < to) sum += bytes[i + 1];
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}
}  // namespace detail

// Ethernet II: destination, source, EtherType, payload.
inline Bytes ethernetFrame(const MAC& dst, const MAC& src, uint16_t etherType, const Bytes& payload) {
  Bytes out;
  detail::append(out, dst);
  detail::append(out, src);
  detail::put16(out, etherType);
  detail::append(out, payload);
  return out;
}

// IEEE 802.3: the type/length field holds the payload's length.
inline Bytes llcFrame(const MAC& dst, const MAC& src, const Bytes& payload) {
  return ethernetFrame(dst, src, static_cast<uint16_t>(payload.size()), payload);
}

// An 802.1Q tag (priority 0, `vlan`) in front of an inner EtherType and payload.
inline Bytes vlanTaggedFrame(const MAC& dst, const MAC& src, uint16_t vlan, uint16_t innerEtherType,
                             const Bytes& payload) {
  Bytes tagged;
  detail::put16(tagged, vlan);
  detail::put16(tagged, innerEtherType);
  detail::append(tagged, payload);
  return ethernetFrame(dst, src, 0x8100, tagged);
}

// A frame padded with zeros to the 60-byte Ethernet minimum, as a capture
// shows short frames.
inline Bytes paddedToMinimum(Bytes frame) { return paddedTo(std::move(frame), 60); }

// IPv4 header without options, TTL 1, not fragmented.
inline Bytes ipv4Packet(uint8_t protocol, const IPv4& src, const IPv4& dst, const Bytes& payload) {
  Bytes out;
  out.push_back(0x45);
  out.push_back(0);
  detail::put16(out, static_cast<uint16_t>(20 + payload.size()));
  detail::put16(out, 0x1234);  // identification
  detail::put16(out, 0);       // flags and fragment offset
  out.push_back(1);            // TTL
  out.push_back(protocol);
  detail::put16(out, 0);
  detail::append(out, src);
  detail::append(out, dst);
  const uint16_t checksum = detail::internetChecksum(out, 0, 20);
  out[10] = static_cast<uint8_t>(checksum >> 8);
  out[11] = static_cast<uint8_t>(checksum);
  detail::append(out, payload);
  return out;
}

// IPv6 fixed header, hop limit 1.
inline Bytes ipv6Packet(uint8_t nextHeader, const IPv6& src, const IPv6& dst, const Bytes& payload) {
  Bytes out;
  out.push_back(0x60);
  out.push_back(0);
  detail::put16(out, 0);
  detail::put16(out, static_cast<uint16_t>(payload.size()));
  out.push_back(nextHeader);
  out.push_back(1);
  detail::append(out, src);
  detail::append(out, dst);
  detail::append(out, payload);
  return out;
}

// IPv6 with one 8-byte Hop-by-Hop header carrying a Router Alert option, as
// multicast listener messages are sent.
inline Bytes ipv6PacketWithRouterAlert(uint8_t nextHeader, const IPv6& src, const IPv6& dst, const Bytes& payload) {
  Bytes hopByHop = {nextHeader, 0, 0x05, 0x02, 0x00, 0x00, 0x01, 0x00};  // Router Alert (MLD), PadN
  hopByHop.insert(hopByHop.end(), payload.begin(), payload.end());
  return ipv6Packet(0, src, dst, hopByHop);
}

// UDP header with its length; the checksum is left 0 (nothing checks it).
inline Bytes udpDatagram(uint16_t srcPort, uint16_t dstPort, const Bytes& payload) {
  Bytes out;
  detail::put16(out, srcPort);
  detail::put16(out, dstPort);
  detail::put16(out, static_cast<uint16_t>(8 + payload.size()));
  detail::put16(out, 0);
  detail::append(out, payload);
  return out;
}

// ICMPv6 type, code, checksum 0, the four bytes after it, then `body`.
inline Bytes icmpv6Message(uint8_t type, uint8_t code, const Bytes& body = {}) {
  Bytes out = {type, code, 0, 0, 0, 0, 0, 0};
  detail::append(out, body);
  return out;
}

// ICMP (IPv4) echo request with identifier 1, sequence 1 and `data`.
inline Bytes icmpEchoRequest(const Bytes& data = hexBytes("00 01 02 03 04 05 06 07")) {
  Bytes out = {8, 0, 0, 0, 0x00, 0x01, 0x00, 0x01};
  detail::append(out, data);
  const uint16_t checksum = detail::internetChecksum(out, 0, out.size());
  out[2] = static_cast<uint8_t>(checksum >> 8);
  out[3] = static_cast<uint8_t>(checksum);
  return out;
}

}  // namespace ixsentry::testing
