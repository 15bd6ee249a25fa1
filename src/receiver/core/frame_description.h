// What a stored frame's bytes hold, as the frame page and /api/frame show
// it: the layers the decoder took apart with their fields, how decoding
// ended, and what the daemon's rule table makes of the frame. Built once per
// frame; the JSON writer and the page each render it in their own form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "decoder/frame_decoder.h"

namespace ixsentry::receiver {

struct EthernetFields {
  std::string source;  // MAC texts
  std::string destination;
  uint16_t etherType = 0;  // EtherTypeLLC for an 802.3 frame
  uint16_t length = 0;     // the 802.3 length; meaningful only for EtherTypeLLC
};
struct IPv4Fields {
  std::string source;  // address texts
  std::string destination;
  uint8_t protocol = 0;
  uint8_t ttl = 0;
};
struct IPv6Fields {
  std::string source;
  std::string destination;
  uint8_t nextHeader = 0;
  uint8_t hopLimit = 0;
};
// TCP and UDP.
struct PortFields {
  uint16_t sourcePort = 0;
  uint16_t destinationPort = 0;
};
struct ICMPv6Fields {
  uint8_t type = 0;
  uint8_t code = 0;
};

struct LayerDescription {
  LayerKind kind = LayerKind::Ethernet;
  std::variant<EthernetFields, IPv4Fields, IPv6Fields, PortFields, ICMPv6Fields> fields;
};

struct FrameDescription {
  std::vector<LayerDescription> layers;  // outermost first
  // The decoder's message when a header was malformed or cut short.
  std::optional<std::string> decodeError;
  // The layer the decoder stopped at without knowing it ("Payload",
  // "UnknownIPProtocol", ...). The decoder ends at what it knows (OSPF, PIM
  // or VRRP end as an undecoded IP payload), so the rule verdict below is
  // what names such a protocol.
  std::optional<std::string> undecodedLayer;
  // What the daemon would do with the frame: "reported as OSPF", "no rule
  // matches", ...
  std::string ruleVerdict;
};

FrameDescription describeFrame(std::span<const uint8_t> frame);

// A layer's fields in a line ("192.0.2.1 → 224.0.0.5, protocol 89, TTL 1"),
// as the frame page's table and the notification mails show them.
std::string layerDetails(const LayerDescription& layer);

}  // namespace ixsentry::receiver
