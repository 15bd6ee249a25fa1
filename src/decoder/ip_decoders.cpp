// IPv4 with its options, IPv6 with one Hop-by-Hop Options header and the
// Jumbo Payload option, and the protocol numbers that lead from IP to the
// next layer.
#include "decoder/ip_protocol_names.h"
#include "decoder/layer_decoders.h"

namespace ixsentry {

namespace {

constexpr size_t ipv4MinimumHeaderSize = 20;
constexpr size_t ipv6HeaderSize = 40;
constexpr uint8_t ipv4MoreFragments = 1;  // lowest of the three flag bits
constexpr uint8_t hopByHopNextHeader = 0;
constexpr uint8_t jumboPayloadOption = 0xC2;

// An IPv4 option's length covers its own two bytes and lies within the frame
// and within the header's option area.
bool walkIPv4Options(const LayerReader& area) {
  return walkOptions(area, [](const LayerReader& option, uint8_t type, uint8_t length, size_t left) {
    if (!option.field(length) || !option.startAt(2, length)) return false;
    if (length > left) {
      return option.report().fail("IP option length exceeds remaining IP header size, option type %v length %v", type,
                                  length);
    }
    return true;
  });
}

void cutPayload(std::span<const uint8_t>& payload, size_t length, DecodeReport& report) {
  if (payload.size() > length) {
    payload = payload.first(length);
  } else if (payload.size() < length) {
    report.truncated = true;
  }
}

// The Hop-by-Hop Options header directly behind the fixed IPv6 header; it
// belongs to the IPv6 layer (multicast listener messages carry their Router
// Alert there).
bool decodeHopByHop(const LayerReader& in, IPv6Layer& ipv6) {
  LayerReader header = in.at(ipv6HeaderSize, in.available() - ipv6HeaderSize);
  uint8_t extensionLength = 0;
  if (!header.byte(0, ipv6.HopByHopNextHeader) || !header.byte(1, extensionLength)) return false;
  size_t headerLength = (size_t{extensionLength} + 1) * 8;
  if (!header.field(headerLength) || !header.startAt(headerLength, header.available())) return false;

  // Pad1 is one byte; every other option is type, data length and data.
  size_t jumboOffset = 0;  // options start at 2, so 0 means none seen
  size_t offset = 2;
  while (offset < headerLength) {
    size_t left = headerLength - offset;
    LayerReader option = header.at(offset, left);
    uint8_t type = 0;
    if (!option.byte(0, type)) return false;
    if (type == 0) {
      ++offset;
      continue;
    }
    uint8_t dataLength = 0;
    if (!option.byte(1, dataLength)) return false;
    size_t optionLength = size_t{dataLength} + 2;
    if (!option.field(optionLength) || !option.startAt(optionLength, left)) return false;
    if (type == jumboPayloadOption && jumboOffset == 0) jumboOffset = offset;
    offset += optionLength;
  }

  ipv6.HopByHopLength = static_cast<uint32_t>(headerLength);
  ipv6.Contents = in.bytes(0, ipv6HeaderSize + headerLength);
  ipv6.Payload = in.bytes(ipv6HeaderSize + headerLength, in.available());
  ipv6.HopByHopPresent = true;

  if (ipv6.Length != 0) {
    // The Payload Length is applied from the end of the Hop-by-Hop header,
    // so a packet that fills the frame counts as truncated by that header.
    cutPayload(ipv6.Payload, ipv6.Length, in.report());
    return true;
  }
  // A jumbogram: the real length is in the Jumbo Payload option.
  if (jumboOffset == 0) {
    return in.report().fail("IPv6 length 0, but HopByHop header does not have jumbogram option");
  }
  LayerReader jumbo = header.at(jumboOffset, headerLength - jumboOffset);
  if (jumbo.data()[1] != 4) return in.report().fail("Invalid jumbo packet option length");
  uint32_t jumboLength = 0;
  jumbo.be32(2, jumboLength);  // within the header, checked by the walk
  cutPayload(ipv6.Payload, jumboLength, in.report());
  return true;
}

std::optional<LayerKind> nextAfterIP(uint8_t protocol) {
  switch (protocol) {
    case 6: return LayerKind::TCP;
    case 17: return LayerKind::UDP;
    case 58: return LayerKind::ICMPv6;
    case 41: return LayerKind::IPv6;
    case 94: return LayerKind::IPv4;
    default: return std::nullopt;
  }
}

const char* unsupportedAfterIP(uint8_t protocol) {
  if (protocol == hopByHopNextHeader) return "IPv6HopByHop";
  const char* name = knownIPProtocolName(protocol);
  return name != nullptr ? name : "UnknownIPProtocol";
}

bool isFragment(const IPv4Layer& ipv4) { return (ipv4.Flags & ipv4MoreFragments) != 0 || ipv4.FragOffset != 0; }

uint8_t protocolAfter(const IPv6Layer& ipv6) {
  return ipv6.HopByHopPresent ? ipv6.HopByHopNextHeader : ipv6.NextHeader;
}

}  // namespace

bool decodeIPv4(const LayerReader& in, IPv4Layer& ipv4) {
  DecodeReport& report = in.report();
  uint16_t flagsAndOffset = 0;
  uint8_t versionAndIHL = 0;
  if (!in.be16(6, flagsAndOffset) || !in.byte(0, versionAndIHL)) return false;
  ipv4.Version = versionAndIHL >> 4;
  ipv4.IHL = versionAndIHL & 0x0F;
  if (!in.byte(1, ipv4.TOS) || !in.be16(2, ipv4.Length) || !in.be16(4, ipv4.Id)) return false;
  ipv4.Flags = static_cast<uint8_t>(flagsAndOffset >> 13);
  ipv4.FragOffset = flagsAndOffset & 0x1FFF;
  if (!in.byte(8, ipv4.TTL) || !in.byte(9, ipv4.Protocol) || !in.be16(10, ipv4.Checksum) || !in.copy(12, ipv4.SrcIP) ||
      !in.copy(16, ipv4.DstIP)) {
    return false;
  }

  size_t available = in.available();
  // Some stacks (TCP segmentation offload) leave the Total Length 0.
  if (ipv4.Length == 0) ipv4.Length = static_cast<uint16_t>(available);
  if (ipv4.Length < ipv4MinimumHeaderSize) {
    return report.fail("Invalid (too small) IP length (%d < 20)", ipv4.Length);
  }
  if (ipv4.IHL < 5) return report.fail("Invalid (too small) IP header length (%d < 5)", ipv4.IHL);
  size_t headerLength = size_t{ipv4.IHL} * 4;
  if (headerLength > ipv4.Length) {
    return report.fail("Invalid IP header length > IP length (%d > %d)", ipv4.IHL, ipv4.Length);
  }
  if (available > ipv4.Length) {
    available = ipv4.Length;  // Ethernet padding and trailers are not part of the packet
  } else if (available < ipv4.Length) {
    report.truncated = true;
    if (headerLength > available) return report.fail("Not all IP header bytes available");
  }
  ipv4.Contents = in.bytes(0, headerLength);
  ipv4.Payload = in.bytes(headerLength, available);
  return walkIPv4Options(in.at(ipv4MinimumHeaderSize, headerLength - ipv4MinimumHeaderSize));
}

bool decodeIPv6(const LayerReader& in, IPv6Layer& ipv6) {
  uint8_t first = 0;
  uint16_t firstWord = 0;
  uint32_t firstLong = 0;
  if (!in.byte(0, first)) return false;
  ipv6.Version = first >> 4;
  if (!in.be16(0, firstWord)) return false;
  ipv6.TrafficClass = static_cast<uint8_t>(firstWord >> 4);
  if (!in.be32(0, firstLong)) return false;
  ipv6.FlowLabel = firstLong & 0xFFFFF;
  if (!in.be16(4, ipv6.Length) || !in.byte(6, ipv6.NextHeader) || !in.byte(7, ipv6.HopLimit) ||
      !in.copy(8, ipv6.SrcIP) || !in.copy(24, ipv6.DstIP)) {
    return false;
  }
  ipv6.HopByHopPresent = false;
  if (!in.startAt(ipv6HeaderSize, in.available())) return false;
  ipv6.Contents = in.bytes(0, ipv6HeaderSize);
  ipv6.Payload = in.bytes(ipv6HeaderSize, in.available());

  if (ipv6.NextHeader == hopByHopNextHeader) return decodeHopByHop(in, ipv6);
  if (ipv6.Length == 0) {
    // Only a Hop-by-Hop header can carry the length of a jumbogram.
    const char* name = knownIPProtocolName(ipv6.NextHeader);
    if (name != nullptr) return in.report().fail("IPv6 length 0, but next header is %v, not HopByHop", name);
    return in.report().fail("IPv6 length 0, but next header is UnknownIPProtocol(%d), not HopByHop", ipv6.NextHeader);
  }
  cutPayload(ipv6.Payload, ipv6.Length, in.report());
  return true;
}

std::optional<LayerKind> nextAfter(const IPv4Layer& ipv4) {
  if (isFragment(ipv4)) return std::nullopt;  // only the reassembled packet could be decoded further
  return nextAfterIP(ipv4.Protocol);
}

std::optional<LayerKind> nextAfter(const IPv6Layer& ipv6) { return nextAfterIP(protocolAfter(ipv6)); }

const char* unsupportedAfter(const IPv4Layer& ipv4) {
  return isFragment(ipv4) ? "Fragment" : unsupportedAfterIP(ipv4.Protocol);
}

const char* unsupportedAfter(const IPv6Layer& ipv6) { return unsupportedAfterIP(protocolAfter(ipv6)); }

}  // namespace ixsentry
