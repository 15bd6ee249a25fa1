// The six layer decoders of FrameDecoder and the rules that pick the layer
// after each. A decoder overwrites its record field by field in header order
// and returns false as soon as a check fails, with the failure recorded in the
// reader's report; the fields it stored before the failure stay stored.
#pragma once

#include <optional>

#include "decoder/frame_decoder.h"
#include "decoder/layer_reader.h"

namespace ixsentry {

bool decodeEthernet(const LayerReader& in, EthernetLayer& ethernet);
bool decodeIPv4(const LayerReader& in, IPv4Layer& ipv4);
bool decodeIPv6(const LayerReader& in, IPv6Layer& ipv6);
bool decodeTCP(const LayerReader& in, TCPLayer& tcp);
bool decodeUDP(const LayerReader& in, UDPLayer& udp);
bool decodeICMPv6(const LayerReader& in, ICMPv6Layer& icmpv6);

// The layer a decoded header announces when it is one of the six; nothing
// when there is no decoder for it. TCP, UDP and ICMPv6 carry payload
// only.
std::optional<LayerKind> nextAfter(const EthernetLayer& ethernet);
std::optional<LayerKind> nextAfter(const IPv4Layer& ipv4);
std::optional<LayerKind> nextAfter(const IPv6Layer& ipv6);
inline std::optional<LayerKind> nextAfter(const TCPLayer&) { return std::nullopt; }
inline std::optional<LayerKind> nextAfter(const UDPLayer&) { return std::nullopt; }
inline std::optional<LayerKind> nextAfter(const ICMPv6Layer&) { return std::nullopt; }

// Walks the option list of an IPv4 or TCP header in `area`: kinds 0 (End of
// Option List) and 1 (No Operation) are one byte, every other option carries
// its own length in its second byte. The walk does not stop at End of Option
// List, so the padding behind it is walked as further one-byte entries.
// `checkLength(option, kind, length, left)` accepts an option's length, or
// records the failure and returns false; `left` counts the option area's
// bytes from the option's first byte on.
template <typename CheckLength>
bool walkOptions(const LayerReader& area, CheckLength checkLength) {
  size_t offset = 0;
  while (offset < area.available()) {
    const size_t left = area.available() - offset;
    const LayerReader option = area.at(offset, left);
    uint8_t kind = 0;
    if (!option.byte(0, kind)) return false;
    if (kind == 0 || kind == 1) {
      ++offset;
      continue;
    }
    uint8_t length = 0;
    if (!option.byte(1, length) || !checkLength(option, kind, length, left)) return false;
    offset += length;
  }
  return true;
}

// For diagnostics: the name of the layer, without a decoder, that a header
// announces (only looked up when a decode stops there).
const char* unsupportedAfter(const EthernetLayer& ethernet);
const char* unsupportedAfter(const IPv4Layer& ipv4);
const char* unsupportedAfter(const IPv6Layer& ipv6);
const char* unsupportedAfter(const UDPLayer& udp);

}  // namespace ixsentry
