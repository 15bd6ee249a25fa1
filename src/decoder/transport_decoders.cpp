// TCP, UDP and ICMPv6: the last layers the decoder knows; whatever they carry
// is payload.
#include "decoder/layer_decoders.h"

namespace ixsentry {

namespace {

constexpr size_t tcpMinimumHeaderSize = 20;
constexpr size_t udpHeaderSize = 8;
constexpr size_t icmpv6HeaderSize = 8;
constexpr uint16_t dnsPort = 53;

// A TCP option's length covers at least its own two bytes and lies within
// the header's option area.
bool walkTCPOptions(const LayerReader& area) {
  return walkOptions(area, [](const LayerReader& option, uint8_t, uint8_t length, size_t left) {
    if (length < 2) return option.report().fail("Invalid TCP option length %d < 2", length);
    if (length > left) {
      return option.report().fail("Invalid TCP option length %d exceeds remaining %d bytes", length, left);
    }
    return true;
  });
}

}  // namespace

bool decodeTCP(const LayerReader& in, TCPLayer& tcp) {
  if (!in.be16(0, tcp.SrcPort) || !in.be16(2, tcp.DstPort) || !in.be32(4, tcp.Seq) || !in.be32(8, tcp.Ack)) {
    return false;
  }
  uint8_t offsetByte = 0;
  uint8_t flags = 0;
  if (!in.byte(12, offsetByte)) return false;
  tcp.DataOffset = offsetByte >> 4;
  if (!in.byte(13, flags)) return false;
  tcp.FIN = (flags & 0x01) != 0;
  tcp.SYN = (flags & 0x02) != 0;
  tcp.RST = (flags & 0x04) != 0;
  tcp.PSH = (flags & 0x08) != 0;
  tcp.ACK = (flags & 0x10) != 0;
  tcp.URG = (flags & 0x20) != 0;
  tcp.ECE = (flags & 0x40) != 0;
  tcp.CWR = (flags & 0x80) != 0;
  tcp.NS = (offsetByte & 0x01) != 0;
  if (!in.be16(14, tcp.Window) || !in.be16(16, tcp.Checksum) || !in.be16(18, tcp.Urgent)) return false;

  if (tcp.DataOffset < 5) return in.report().fail("Invalid TCP data offset %d < 5", tcp.DataOffset);
  size_t headerLength = size_t{tcp.DataOffset} * 4;
  if (in.available() < headerLength) {
    in.report().truncated = true;
    tcp.Contents = in.bytes(0, in.available());
    tcp.Payload = in.bytes(in.available(), in.available());
    return in.report().fail("TCP data offset greater than packet length");
  }
  tcp.Contents = in.bytes(0, headerLength);
  tcp.Payload = in.bytes(headerLength, in.available());
  return walkTCPOptions(in.at(tcpMinimumHeaderSize, headerLength - tcpMinimumHeaderSize));
}

bool decodeUDP(const LayerReader& in, UDPLayer& udp) {
  if (!in.be16(0, udp.SrcPort) || !in.be16(2, udp.DstPort) || !in.be16(4, udp.Length) || !in.be16(6, udp.Checksum)) {
    return false;
  }
  // The header may have been read from bytes behind the packet (Ethernet
  // padding); the start check of the payload catches that.
  udp.Contents = in.bytes(0, udpHeaderSize);
  size_t end = in.available();
  if (udp.Length >= udpHeaderSize) {
    if (udp.Length > end) {
      in.report().truncated = true;
    } else {
      end = udp.Length;
    }
  } else if (udp.Length != 0) {
    return in.report().fail("UDP packet too small: %d bytes", udp.Length);
  }
  // A length of 0 means the datagram runs to the end of the packet (jumbograms).
  if (!in.startAt(udpHeaderSize, end)) return false;
  udp.Payload = in.bytes(udpHeaderSize, end);
  return true;
}

bool decodeICMPv6(const LayerReader& in, ICMPv6Layer& icmpv6) {
  if (!in.be16(0, icmpv6.TypeCode) || !in.be16(2, icmpv6.Checksum) || !in.copy(4, icmpv6.Rest)) return false;
  if (!in.startAt(icmpv6HeaderSize, in.available())) return false;
  icmpv6.Contents = in.bytes(0, icmpv6HeaderSize);
  icmpv6.Payload = in.bytes(icmpv6HeaderSize, in.available());
  return true;
}

const char* unsupportedAfter(const UDPLayer& udp) {
  return udp.SrcPort == dnsPort || udp.DstPort == dnsPort ? "DNS" : "Payload";
}

}  // namespace ixsentry
