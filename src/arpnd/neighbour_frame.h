// Decodes the frames of address resolution on an exchange LAN: ARP over
// Ethernet for IPv4 and ICMPv6 neighbour discovery (router and neighbour
// solicitations and advertisements, redirects), with or without 802.1Q
// tags. Every other frame is only classified, because the sensor counts
// each source's broadcast and multicast frames as well.
//
// Decoding is strict and allocates nothing: a frame that breaks the rules
// of its protocol, or ends before its headers do, is a named outcome with a
// fixed reason text, never an exception.
#pragma once

#include <cstdint>
#include <span>

#include "decoder/frame_decoder.h"  // MACAddress, IPv4Address, IPv6Address

namespace ixsentry::arpnd {

enum class FrameOutcome : uint8_t {
  Arp,                 // an ARP request or reply for IPv4 over Ethernet
  NeighbourDiscovery,  // an ICMPv6 neighbour-discovery message
  Other,               // any other well-formed Ethernet frame
  Truncated,           // the frame ends before its headers or options do
  Malformed,           // a field breaks its protocol's rules
};

// "arp", "nd", "other", "truncated", "malformed".
const char* frameOutcomeText(FrameOutcome outcome);

enum class ArpOperation : uint16_t { Request = 1, Reply = 2 };

enum class NDMessage : uint8_t {
  RouterSolicitation = 133,
  RouterAdvertisement = 134,
  NeighbourSolicitation = 135,
  NeighbourAdvertisement = 136,
  Redirect = 137,
};

struct ArpFields {
  ArpOperation operation = ArpOperation::Request;
  MACAddress senderMAC{};
  IPv4Address senderIP{};
  MACAddress targetMAC{};
  IPv4Address targetIP{};
};

struct NDFields {
  NDMessage message = NDMessage::NeighbourSolicitation;
  IPv6Address sourceIP{};
  IPv6Address destinationIP{};
  // The target of a solicitation, advertisement or redirect.
  IPv6Address target{};
  bool router = false, solicited = false, override = false;  // an advertisement's flags
  bool hasSourceLinkLayer = false;
  MACAddress sourceLinkLayer{};
  bool hasTargetLinkLayer = false;
  MACAddress targetLinkLayer{};
};

// One decoded frame. Only the part its outcome names is meaningful.
struct NeighbourFrame {
  MACAddress destination{};
  MACAddress source{};
  uint8_t tags = 0;        // 802.1Q (or 802.1ad) tags in front of the EtherType
  uint16_t vlan = 0;       // the outermost tag's VLAN id
  uint16_t etherType = 0;  // after the tags
  ArpFields arp;
  NDFields nd;
  // Why a frame was truncated or malformed; a string literal.
  const char* reason = "";
};

FrameOutcome decodeNeighbourFrame(std::span<const uint8_t> frame, NeighbourFrame& out);

inline bool isBroadcastMAC(const MACAddress& mac) {
  for (uint8_t byte : mac) {
    if (byte != 0xff) return false;
  }
  return true;
}
inline bool isGroupMAC(const MACAddress& mac) { return (mac[0] & 1) != 0; }

}  // namespace ixsentry::arpnd
