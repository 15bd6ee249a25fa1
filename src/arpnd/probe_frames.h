// The sensor's probes: for every address the member export assigns on a
// LAN, and for a few that nobody holds inside the LAN's prefixes and one
// outside them, an ARP request (IPv4) or a neighbour solicitation to the
// target's solicited-node group (IPv6), from the host's own MAC and address
// on that LAN. Whoever answers for an unassigned or outside address proxies
// for it; an assigned address answered by a MAC the export does not list
// is someone else's.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "decoder/frame_decoder.h"  // MACAddress
#include "exchanges/ip_address.h"
#include "neighbours/judgement.h"

namespace ixsentry::arpnd {

struct ProbeSource {
  MACAddress mac{};
  std::vector<IPAddress> addresses;  // the host's own on the LAN; one of each family is used
};

// One round's frames in one buffer, in the order of their targets.
struct ProbeFrames {
  struct Entry {
    IPAddress target;
    uint32_t offset = 0;
    uint32_t length = 0;
  };
  std::vector<uint8_t> bytes;
  std::vector<Entry> entries;
  std::span<const uint8_t> frame(const Entry& entry) const { return {bytes.data() + entry.offset, entry.length}; }
};

// An ARP request for `target` (60 bytes, padding included).
void appendArpRequest(std::vector<uint8_t>& out, const MACAddress& mac, const IPAddress& from, const IPAddress& target);
// A neighbour solicitation for `target` with the source link-layer option,
// checksum filled in (86 bytes).
void appendNeighbourSolicitation(std::vector<uint8_t>& out, const MACAddress& mac, const IPAddress& from,
                                 const IPAddress& target);

// The targets of round number `round`: every assigned address of the plan
// (the exchange's own left out), then up to three unassigned addresses inside
// the LAN prefixes and one outside them, taken in turn from `unassigned`
// (--probe-targets) round by round. Without such a list the unassigned ones
// are the three highest host addresses of each prefix that nobody holds and
// the address right past the first prefix.
std::vector<IPAddress> probeTargets(const neighbours::AddressPlan& plan, std::span<const IPAddress> unassigned,
                                    std::span<const IPAddress> ownAddresses, uint64_t round);

// The frames for `targets`; a target of a family the source has no address
// of is left out.
ProbeFrames buildProbeFrames(const ProbeSource& source, std::span<const IPAddress> targets);

}  // namespace ixsentry::arpnd
