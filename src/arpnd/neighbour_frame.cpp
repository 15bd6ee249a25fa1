/*
 * Turns the bytes of one Ethernet frame into a NeighbourFrame and the outcome that says which part
 * of it counts. decodeNeighbourFrame reads the Ethernet header, steps over VLAN tags and hands the
 * remainder to the ARP or the IPv6 decoder, which for neighbour discovery goes on to the options.
 * The helpers all write into the caller's one struct as they go, so a frame that fails a later
 * check leaves earlier fields filled: look at the outcome before the fields.
 */
#include "arpnd/neighbour_frame.h"

#include "decoder/decode_error.h"
#include "decoder/layer_reader.h"

namespace ixsentry::arpnd {
namespace {

constexpr size_t ethernetHeaderSize = 14;
constexpr size_t tagSize = 4;
// More tags than this is no frame of an exchange LAN.
constexpr int maximumTags = 2;
constexpr uint16_t etherTypeARP = 0x0806;
constexpr uint16_t etherTypeIPv6 = 0x86DD;
constexpr uint16_t etherTypeDot1Q = 0x8100;
constexpr uint16_t etherTypeDot1AD = 0x88A8;
// Eight bytes of types, lengths and operation, then two pairs of a 6-byte MAC and a 4-byte
// address: 8 + 2 * 10 = 28.
constexpr size_t arpSize = 28;  // Ethernet and IPv4 addresses
constexpr size_t ipv6HeaderSize = 40;
constexpr uint8_t nextHeaderICMPv6 = 58;
// Neighbour discovery is only taken from the link itself: a router never
// forwards it, so anything else was sent from afar or forged.
constexpr uint8_t ndHopLimit = 255;
constexpr uint8_t optionSourceLinkLayer = 1;
constexpr uint8_t optionTargetLinkLayer = 2;

// Sets the reason and returns the outcome together, so a decoder can leave in one statement. Only
// the pointer is stored, so the text must outlive the frame; malformed() works the same way.
FrameOutcome truncated(NeighbourFrame& out, const char* reason) {
  out.reason = reason;
  return FrameOutcome::Truncated;
}

FrameOutcome malformed(NeighbourFrame& out, const char* reason) {
  out.reason = reason;
  return FrameOutcome::Malformed;
}

// The fixed part of each message before its options.
size_t ndFixedSize(NDMessage message) {
  // Sizes count from the ICMPv6 type byte. A solicitation or advertisement is 4 bytes of ICMPv6
  // header, 4 of flags or reserved space and a 16-byte target, 24 in all; a redirect adds a
  // 16-byte destination for 40.
  switch (message) {
    case NDMessage::RouterSolicitation: return 8;
    case NDMessage::RouterAdvertisement: return 16;
    case NDMessage::NeighbourSolicitation:
    case NDMessage::NeighbourAdvertisement: return 24;
    case NDMessage::Redirect: return 40;
  }
  // Not reached from decodeIPv6, which casts only types 133 to 137 to the enum.
  return 0;
}

FrameOutcome decodeArp(const LayerReader& in, NeighbourFrame& out) {
  // Only a minimum: the padding that fills a short Ethernet frame may follow the message.
  if (in.available() < arpSize) return truncated(out, "ARP message too short");
  uint16_t hardware = 0, protocol = 0, operation = 0;
  uint8_t hardwareLength = 0, protocolLength = 0;
  if (!in.be16(0, hardware) || !in.be16(2, protocol) || !in.byte(4, hardwareLength) || !in.byte(5, protocolLength) ||
      !in.be16(6, operation)) {
    return truncated(out, "ARP message too short");
  }
  // The lengths must be settled before the addresses are copied, because the offsets 8, 14, 18 and
  // 24 hold only for 6-byte MACs and 4-byte addresses.
  if (hardware != 1 || hardwareLength != 6) return malformed(out, "ARP hardware is not Ethernet");
  if (protocol != 0x0800 || protocolLength != 4) return malformed(out, "ARP protocol is not IPv4");
  // Checked before the cast, so the enum holds only its two named values.
  if (operation != 1 && operation != 2) return malformed(out, "ARP operation is neither request nor reply");
  ArpFields& arp = out.arp;
  arp.operation = static_cast<ArpOperation>(operation);
  if (!in.copy(8, arp.senderMAC) || !in.copy(14, arp.senderIP) || !in.copy(18, arp.targetMAC) ||
      !in.copy(24, arp.targetIP)) {
    return truncated(out, "ARP message too short");
  }
  if (isGroupMAC(arp.senderMAC)) return malformed(out, "ARP sender is a group MAC");
  return FrameOutcome::Arp;
}

// The options after the fixed part: link-layer addresses are taken in any
// order (the first of each kind counts); others are stepped over.
FrameOutcome decodeNDOptions(const LayerReader& in, size_t offset, NeighbourFrame& out) {
  NDFields& nd = out.nd;
  // The caller has checked that `offset` starts within the message, and each option must fit in
  // what is left, so the subtractions below cannot wrap. A 32-byte solicitation starts at 24,
  // takes one 8-byte option and ends at 32.
  while (offset < in.available()) {
    if (in.available() - offset < 2) return truncated(out, "ND option header cut short");
    uint8_t type = 0, units = 0;
    if (!in.byte(offset, type) || !in.byte(offset + 1, units)) return truncated(out, "ND option header cut short");
    // A zero length would leave `offset` where it is and the loop would never end.
    if (units == 0) return malformed(out, "ND option of length 0");
    // The length counts units of 8 bytes, type and length bytes included. One unit is therefore 2
    // + 6 bytes, exactly room for a MAC at offset + 2.
    const size_t length = size_t{units} * 8;
    if (length > in.available() - offset) return truncated(out, "ND option runs past the message");
    if (type == optionSourceLinkLayer || type == optionTargetLinkLayer) {
      const bool source = type == optionSourceLinkLayer;
      bool& has = source ? nd.hasSourceLinkLayer : nd.hasTargetLinkLayer;
      if (!has) {
        if (!in.copy(offset + 2, source ? nd.sourceLinkLayer : nd.targetLinkLayer)) {
          return truncated(out, "ND option runs past the message");
        }
        has = true;
      }
    }
    offset += length;
  }
  return FrameOutcome::NeighbourDiscovery;
}

FrameOutcome decodeIPv6(const LayerReader& in, NeighbourFrame& out) {
  if (in.available() < ipv6HeaderSize) return truncated(out, "IPv6 header too short");
  uint8_t version = 0, nextHeader = 0, hopLimit = 0;
  uint16_t payloadLength = 0;
  if (!in.byte(0, version) || !in.be16(4, payloadLength) || !in.byte(6, nextHeader) || !in.byte(7, hopLimit)) {
    return truncated(out, "IPv6 header too short");
  }
  if (version >> 4 != 6) return malformed(out, "IPv6 version is not 6");
  // Neighbour discovery travels without extension headers; whatever has
  // them is some other IPv6 frame.
  if (nextHeader != nextHeaderICMPv6) return FrameOutcome::Other;
  // The 40-byte check above keeps this subtraction from wrapping.
  if (payloadLength > in.available() - ipv6HeaderSize) return truncated(out, "IPv6 payload cut short");
  NDFields& nd = out.nd;
  if (!in.copy(8, nd.sourceIP) || !in.copy(24, nd.destinationIP)) return truncated(out, "IPv6 header too short");
  // The payload length ends the message: Ethernet padding is no option.
  const LayerReader icmp = in.at(ipv6HeaderSize, payloadLength);
  if (icmp.available() < 4) return truncated(out, "ICMPv6 header too short");
  uint8_t type = 0, code = 0;
  if (!icmp.byte(0, type) || !icmp.byte(1, code)) return truncated(out, "ICMPv6 header too short");
  // Tested before code and hop limit: an echo request with a hop limit of 64 is an ordinary frame,
  // not a malformed ND message.
  if (type < 133 || type > 137) return FrameOutcome::Other;
  nd.message = static_cast<NDMessage>(type);
  if (code != 0) return malformed(out, "ND message with a code other than 0");
  if (hopLimit != ndHopLimit) return malformed(out, "ND message with a hop limit other than 255");
  const size_t fixed = ndFixedSize(nd.message);
  // Covers the reads of target and flags below, and gives decodeNDOptions a start that lies within
  // the message.
  if (icmp.available() < fixed) return truncated(out, "ND message too short");
  // The caller may reuse `out` from frame to frame. A flag left set would make decodeNDOptions
  // pass over this frame's own link-layer address and keep the old one.
  nd.hasSourceLinkLayer = nd.hasTargetLinkLayer = false;
  nd.router = nd.solicited = nd.override = false;
  if (nd.message == NDMessage::NeighbourSolicitation || nd.message == NDMessage::NeighbourAdvertisement ||
      nd.message == NDMessage::Redirect) {
    if (!icmp.copy(8, nd.target)) return truncated(out, "ND message too short");
    if (nd.target[0] == 0xff) return malformed(out, "ND target is a multicast address");
  }
  if (nd.message == NDMessage::NeighbourAdvertisement) {
    uint8_t flags = 0;
    if (!icmp.byte(4, flags)) return truncated(out, "ND message too short");
    // The flags are the top three bits: 0x60 is solicited and override without router.
    nd.router = (flags & 0x80) != 0;
    nd.solicited = (flags & 0x40) != 0;
    nd.override = (flags & 0x20) != 0;
  }
  const FrameOutcome options = decodeNDOptions(icmp, fixed, out);
  if (options != FrameOutcome::NeighbourDiscovery) return options;
  // Duplicate address detection solicits from the unspecified address and
  // must not carry a source link-layer address.
  static constexpr IPv6Address unspecified{};
  if (nd.message == NDMessage::NeighbourSolicitation && nd.sourceIP == unspecified && nd.hasSourceLinkLayer) {
    return malformed(out, "NS from :: with a source link-layer address");
  }
  return FrameOutcome::NeighbourDiscovery;
}

}  // namespace

const char* frameOutcomeText(FrameOutcome outcome) {
  switch (outcome) {
    case FrameOutcome::Arp: return "arp";
    case FrameOutcome::NeighbourDiscovery: return "nd";
    case FrameOutcome::Other: return "other";
    case FrameOutcome::Truncated: return "truncated";
    case FrameOutcome::Malformed: return "malformed";
  }
  return "other";
}

FrameOutcome decodeNeighbourFrame(std::span<const uint8_t> frame, NeighbourFrame& out) {
  // The reader needs somewhere to report, but both locals are dropped on return; the outcome comes
  // from the checks made here.
  DecodeError error;
  bool cut = false;
  DecodeReport report{error, cut};
  out.reason = "";
  out.tags = 0;
  out.vlan = 0;
  const LayerReader in(frame.data(), frame.size(), frame.size(), report);
  if (in.available() < ethernetHeaderSize) return truncated(out, "Ethernet header too short");
  uint16_t etherType = 0;
  if (!in.copy(0, out.destination) || !in.copy(6, out.source) || !in.be16(12, etherType)) {
    return truncated(out, "Ethernet header too short");
  }
  size_t offset = ethernetHeaderSize;
  // `offset` stands just behind the EtherType last read, on the tag's control word, with the next
  // EtherType two bytes on. With one tag, control is at 14, the real EtherType at 16 and the
  // payload at 18.
  while (etherType == etherTypeDot1Q || etherType == etherTypeDot1AD) {
    if (out.tags == maximumTags) return malformed(out, "more than two VLAN tags");
    if (in.available() - offset < tagSize) return truncated(out, "VLAN tag cut short");
    uint16_t control = 0;
    if (!in.be16(offset, control) || !in.be16(offset + 2, etherType)) {
      return truncated(out, "VLAN tag cut short");
    }
    // The low 12 bits are the VLAN id, the upper four priority and drop bits: 0x2064 gives 100.
    // Only the first tag, the outermost, sets it.
    if (out.tags == 0) out.vlan = control & 0x0fff;
    ++out.tags;
    offset += tagSize;
  }
  out.etherType = etherType;
  const LayerReader payload = in.at(offset, in.available() - offset);
  if (etherType == etherTypeARP) return decodeArp(payload, out);
  if (etherType == etherTypeIPv6) return decodeIPv6(payload, out);
  return FrameOutcome::Other;
}

}  // namespace ixsentry::arpnd
