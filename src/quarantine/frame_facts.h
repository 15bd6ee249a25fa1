// What the checks need to know about a frame beyond the shared decoder's
// layers: its 802.1Q tags and the frame without them, and its ARP message
// (the decoder does not read ARP, which nothing else needs).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "decoder/frame_decoder.h"

namespace ixsentry::quarantine {

inline constexpr uint16_t etherTypeARP = 0x0806;
inline constexpr uint16_t etherTypeIPv4 = 0x0800;
inline constexpr uint16_t etherTypeIPv6 = 0x86dd;

struct VLANTags {
  unsigned count = 0;      // 802.1Q, 802.1ad and old QinQ tags, outermost first
  uint16_t outerVLAN = 0;  // the first tag's VLAN id
};

// Reads the tags of a frame of at least 14 bytes, copying nothing: a frame
// that breaks the VLAN check never needs its untagged form.
VLANTags readVLANTags(std::span<const uint8_t> frame);

// The frame with every tag taken out: the frame itself when untagged, else
// its copy in `scratch`.
std::span<const uint8_t> withoutTags(std::span<const uint8_t> frame, const VLANTags& tags,
                                     std::vector<uint8_t>& scratch);

struct ARPMessage {
  uint16_t operation = 0;  // 1 request, 2 reply
  MACAddress senderMAC{};
  IPv4Address senderIP{};
  MACAddress targetMAC{};
  IPv4Address targetIP{};
};

// The Ethernet/IPv4 ARP message in an untagged ARP frame's payload; nothing
// when it is not one (another hardware or protocol type, or cut short).
std::optional<ARPMessage> readARP(std::span<const uint8_t> payload);

}  // namespace ixsentry::quarantine
