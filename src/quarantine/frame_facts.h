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
// that breaks the VLAN check never needs its untagged form. Inline, as it
// runs for every frame.
inline VLANTags readVLANTags(std::span<const uint8_t> frame) {
  const auto field = [&frame](size_t at) { return static_cast<uint16_t>(frame[at] << 8 | frame[at + 1]); };
  VLANTags tags;
  size_t typeAt = 12;
  for (;;) {
    if (frame.size() < typeAt + 6) return tags;
    const uint16_t type = field(typeAt);
    if (type != 0x8100 && type != 0x88a8 && type != 0x9100) return tags;
    if (tags.count == 0) tags.outerVLAN = field(typeAt + 2) & 0x0fff;
    ++tags.count;
    typeAt += 4;
  }
}

// A copy of a tagged frame with its tags taken out, in `scratch`.
std::span<const uint8_t> copyWithoutTags(std::span<const uint8_t> frame, const VLANTags& tags,
                                         std::vector<uint8_t>& scratch);

// The frame with every tag taken out: the frame itself when untagged, else
// its copy in `scratch`.
inline std::span<const uint8_t> withoutTags(std::span<const uint8_t> frame, const VLANTags& tags,
                                            std::vector<uint8_t>& scratch) {
  return tags.count == 0 ? frame : copyWithoutTags(frame, tags, scratch);
}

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
