#include "decoder/frame_decoder.h"

#include "decoder/layer_decoders.h"
#include "decoder/layer_reader.h"

namespace ixsentry {

namespace {

// Room for any ordinary frame's layer list, so that decoding never grows it;
// only frames with IP nested many levels deep can need more.
constexpr size_t expectedMaximumLayers = 16;
// Longer than every error text, so that making one reuses the buffer.
constexpr size_t errorTextCapacity = 192;

}  // namespace

const char* layerKindName(LayerKind kind) {
  switch (kind) {
    case LayerKind::Ethernet: return "Ethernet";
    case LayerKind::IPv4: return "IPv4";
    case LayerKind::IPv6: return "IPv6";
    case LayerKind::TCP: return "TCP";
    case LayerKind::UDP: return "UDP";
    case LayerKind::ICMPv6: return "ICMPv6";
  }
  return "Unknown";
}

FrameDecoder::FrameDecoder() {
  decoded_.reserve(expectedMaximumLayers);
  errorText_.reserve(errorTextCapacity);
}

const std::string& FrameDecoder::errorText() const {
  if (!errorTextCurrent_) {
    failure_.formatInto(errorText_);
    errorTextCurrent_ = true;
  }
  return errorText_;
}

DecodeOutcome FrameDecoder::decode(std::span<const uint8_t> frame) {
  decoded_.clear();
  failure_.clear();
  errorTextCurrent_ = false;
  truncated_ = false;
  unsupported_ = "";
  DecodeReport report{failure_, truncated_};
  const uint8_t* const frameEnd = frame.data() + frame.size();

  // Every layer hands its payload on as the next layer's view; an empty
  // payload ends the chain, whatever layer it would have been.
  std::optional<LayerKind> next = LayerKind::Ethernet;
  std::span<const uint8_t> view = frame;
  while (!view.empty()) {
    if (!next) {
      unsupported_ = unsupportedAfterLast();
      return DecodeOutcome::UnsupportedLayer;
    }
    const LayerKind kind = *next;
    LayerReader reader(view.data(), view.size(), static_cast<size_t>(frameEnd - view.data()), report);
    bool decoded = false;
    switch (kind) {
      case LayerKind::Ethernet:
        decoded = decodeEthernet(reader, ethernet_);
        next = nextAfter(ethernet_);
        view = ethernet_.Payload;
        break;
      case LayerKind::IPv4:
        decoded = decodeIPv4(reader, ipv4_);
        next = nextAfter(ipv4_);
        view = ipv4_.Payload;
        break;
      case LayerKind::IPv6:
        decoded = decodeIPv6(reader, ipv6_);
        next = nextAfter(ipv6_);
        view = ipv6_.Payload;
        break;
      case LayerKind::TCP:
        decoded = decodeTCP(reader, tcp_);
        next = nextAfter(tcp_);
        view = tcp_.Payload;
        break;
      case LayerKind::UDP:
        decoded = decodeUDP(reader, udp_);
        next = nextAfter(udp_);
        view = udp_.Payload;
        break;
      case LayerKind::ICMPv6:
        decoded = decodeICMPv6(reader, icmpv6_);
        next = nextAfter(icmpv6_);
        view = icmpv6_.Payload;
        break;
    }
    if (!decoded) return DecodeOutcome::Error;
    decoded_.push_back(kind);
  }
  return DecodeOutcome::Success;
}

const char* FrameDecoder::unsupportedAfterLast() const {
  switch (decoded_.back()) {
    case LayerKind::Ethernet: return unsupportedAfter(ethernet_);
    case LayerKind::IPv4: return unsupportedAfter(ipv4_);
    case LayerKind::IPv6: return unsupportedAfter(ipv6_);
    case LayerKind::UDP: return unsupportedAfter(udp_);
    case LayerKind::TCP:
    case LayerKind::ICMPv6: break;
  }
  return "Payload";
}

}  // namespace ixsentry
