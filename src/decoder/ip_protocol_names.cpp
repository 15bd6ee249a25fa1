/*
 * Maps a protocol number to a string literal through one stateless switch, so callers may keep the
 * pointer and must not free it.
 */
#include "decoder/ip_protocol_names.h"

namespace ixsentry {

const char* knownIPProtocolName(uint8_t protocol) {
  switch (protocol) {
    case 1: return "ICMPv4";
    case 2: return "IGMP";
    // Named although nextAfterIP has a decoder for it: decodeIPv6 prints the name when Length is
    // 0.
    case 6: return "TCP";
    case 17: return "UDP";
    case 27: return "RUDP";
    case 41: return "IPv6";
    case 43: return "IPv6Routing";
    case 44: return "IPv6Fragment";
    case 47: return "GRE";
    case 50: return "IPSecESP";
    case 51: return "IPSecAH";
    case 58: return "ICMPv6";
    case 59: return "NoNextHeader";
    case 60: return "IPv6Destination";
    case 94: return "IPv4";
    case 97: return "EtherIP";
    case 132: return "SCTP";
    case 136: return "UDPLite";
    case 137: return "MPLS";
    // 0 (Hop-by-Hop) lands here too; unsupportedAfterIP handles it before calling.
    default: return nullptr;
  }
}

}  // namespace ixsentry
