/*
 * Takes a frame's VLAN tags out and reads Ethernet/IPv4 ARP messages, both at fixed byte offsets.
 */
#include "quarantine/frame_facts.h"

#include <algorithm>

namespace ixsentry::quarantine {
namespace {

uint16_t be16(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

}  // namespace

std::span<const uint8_t> copyWithoutTags(std::span<const uint8_t> frame, const VLANTags& tags,
                                         std::vector<uint8_t>& scratch) {
  // Each tag puts four bytes ahead of the real ethertype: with two tags it sits at 12 + 8 = 20,
  // and bytes 12 to 19 are left out.
  const size_t typeAt = 12 + size_t{4} * tags.count;
  scratch.assign(frame.begin(), frame.begin() + 12);
  scratch.insert(scratch.end(), frame.begin() + static_cast<std::ptrdiff_t>(typeAt), frame.end());
  // The view points into scratch and lasts only until scratch changes.
  return scratch;
}

std::optional<ARPMessage> readARP(std::span<const uint8_t> payload) {
  // Longer payloads are accepted, since Ethernet pads short frames.
  if (payload.size() < 28) return std::nullopt;
  if (be16(payload, 0) != 1 || be16(payload, 2) != etherTypeIPv4 || payload[4] != 6 || payload[5] != 4) {
    return std::nullopt;
  }
  ARPMessage arp;
  arp.operation = be16(payload, 6);
  std::copy_n(payload.begin() + 8, 6, arp.senderMAC.begin());
  std::copy_n(payload.begin() + 14, 4, arp.senderIP.begin());
  std::copy_n(payload.begin() + 18, 6, arp.targetMAC.begin());
  std::copy_n(payload.begin() + 24, 4, arp.targetIP.begin());
  return arp;
}

}  // namespace ixsentry::quarantine
