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

// For diagnostics: the name of the layer, without a decoder, that a header
// announces (only looked up when a decode stops there).
const char* unsupportedAfter(const EthernetLayer& ethernet);
const char* unsupportedAfter(const IPv4Layer& ipv4);
const char* unsupportedAfter(const IPv6Layer& ipv6);
const char* unsupportedAfter(const UDPLayer& udp);

}  // namespace ixsentry
