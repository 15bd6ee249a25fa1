// Decodes one captured frame into its chain of Ethernet, IPv4, IPv6, TCP, UDP
// and ICMPv6 headers. One decoder per capture session; its layer records and
// its list of decoded layer kinds are reused for every frame, and decoding
// allocates nothing except the text of a frame that fails.
//
// A record whose kind is not in decodedLayers() says nothing about the current
// frame: it keeps whatever the last decode that reached it left there.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "decoder/decode_error.h"

namespace ixsentry {

enum class LayerKind : uint8_t { Ethernet, IPv4, IPv6, TCP, UDP, ICMPv6 };

// "Ethernet", "IPv4", "IPv6", "TCP", "UDP", "ICMPv6".
const char* layerKindName(LayerKind kind);

// The layer kinds of the current frame, outermost first. IP carried in IP
// lists its kind again.
using DecodedLayers = std::vector<LayerKind>;

// EtherType value stored for an IEEE 802.3 frame, whose type/length field
// carries a length.
inline constexpr uint16_t EtherTypeLLC = 0;

using MACAddress = std::array<uint8_t, 6>;
using IPv4Address = std::array<uint8_t, 4>;
using IPv6Address = std::array<uint8_t, 16>;

struct EthernetLayer {
  MACAddress DstMAC{};
  MACAddress SrcMAC{};
  uint16_t EtherType = 0;             // EtherTypeLLC for 802.3 frames
  uint16_t Length = 0;                // the 802.3 length; meaningful only for EtherTypeLLC
  std::span<const uint8_t> Contents;  // header bytes
  std::span<const uint8_t> Payload;
};

struct IPv4Layer {
  uint8_t Version = 0;
  uint8_t IHL = 0;  // in 32-bit words
  uint8_t TOS = 0;
  uint16_t Length = 0;  // Total Length
  uint16_t Id = 0;
  uint8_t Flags = 0;  // top 3 bits of bytes 6-7; 1 is More Fragments
  uint16_t FragOffset = 0;
  uint8_t TTL = 0;
  uint8_t Protocol = 0;
  uint16_t Checksum = 0;
  IPv4Address SrcIP{};
  IPv4Address DstIP{};
  std::span<const uint8_t> Contents;
  std::span<const uint8_t> Payload;
};

struct IPv6Layer {
  uint8_t Version = 0;
  uint8_t TrafficClass = 0;
  uint32_t FlowLabel = 0;
  uint16_t Length = 0;     // Payload Length
  uint8_t NextHeader = 0;  // as on the wire: 0 when Hop-by-Hop follows
  uint8_t HopLimit = 0;
  IPv6Address SrcIP{};
  IPv6Address DstIP{};
  bool HopByHopPresent = false;
  uint8_t HopByHopNextHeader = 0;
  uint32_t HopByHopLength = 0;  // in bytes
  std::span<const uint8_t> Contents;
  std::span<const uint8_t> Payload;
};

struct TCPLayer {
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  uint32_t Seq = 0;
  uint32_t Ack = 0;
  uint8_t DataOffset = 0;  // in 32-bit words
  bool FIN = false, SYN = false, RST = false, PSH = false, ACK = false, URG = false, ECE = false, CWR = false,
       NS = false;
  uint16_t Window = 0;
  uint16_t Checksum = 0;
  uint16_t Urgent = 0;
  std::span<const uint8_t> Contents;
  std::span<const uint8_t> Payload;
};

struct UDPLayer {
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  uint16_t Length = 0;
  uint16_t Checksum = 0;
  std::span<const uint8_t> Contents;
  std::span<const uint8_t> Payload;
};

struct ICMPv6Layer {
  uint16_t TypeCode = 0;  // Type * 256 + Code; a router advertisement is 0x8600
  uint16_t Checksum = 0;
  std::array<uint8_t, 4> Rest{};  // the four bytes after the checksum
  std::span<const uint8_t> Contents;
  std::span<const uint8_t> Payload;
};

enum class DecodeOutcome : uint8_t {
  Success,           // the last decoded layer's payload was empty (or the frame was)
  UnsupportedLayer,  // a non-empty payload for a layer the decoder does not know
  Error,             // a malformed or too short header; see errorText()
};

class FrameDecoder {
 public:
  FrameDecoder();

  // Decodes `frame` into the layer records. The spans in the records point
  // into `frame`, which must outlive their use.
  DecodeOutcome decode(std::span<const uint8_t> frame);

  const DecodedLayers& decodedLayers() const { return decoded_; }
  // The message of the last decode when it ended in an error, else empty.
  // Made on the first call after the decode.
  const std::string& errorText() const;
  // Set when a length field announced more bytes than the frame holds.
  bool truncated() const { return truncated_; }
  // For diagnostics: what the last UnsupportedLayer outcome stopped at.
  const char* unsupportedLayerName() const { return unsupported_; }

  const EthernetLayer& ethernet() const { return ethernet_; }
  const IPv4Layer& ipv4() const { return ipv4_; }
  const IPv6Layer& ipv6() const { return ipv6_; }
  const TCPLayer& tcp() const { return tcp_; }
  const UDPLayer& udp() const { return udp_; }
  const ICMPv6Layer& icmpv6() const { return icmpv6_; }

 private:
  // The name of the undecodable layer that the last decoded one announces.
  const char* unsupportedAfterLast() const;

  EthernetLayer ethernet_;
  IPv4Layer ipv4_;
  IPv6Layer ipv6_;
  TCPLayer tcp_;
  UDPLayer udp_;
  ICMPv6Layer icmpv6_;
  DecodedLayers decoded_;
  DecodeError failure_;
  mutable std::string errorText_;
  mutable bool errorTextCurrent_ = true;
  bool truncated_ = false;
  const char* unsupported_ = "";
};

}  // namespace ixsentry
