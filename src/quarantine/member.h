// The member whose port is in quarantine: its MACs and addresses on the
// exchange LAN, the VLAN its port is meant to carry (if tagged), and the
// LAN's prefixes its ARP and neighbour discovery must stay inside.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "decoder/frame_decoder.h"
#include "decoder/mac_text.h"  // parseMACText, macText
#include "exchanges/ip_address.h"

namespace ixsentry::quarantine {

struct Member {
  int64_t asn = 0;  // 0 when not known
  std::string name;
  std::vector<MACAddress> macs;
  std::vector<IPv4Address> ipv4;
  std::vector<IPv6Address> ipv6;
  std::optional<uint16_t> vlan;       // the tag the port carries; none: untagged
  std::vector<IPPrefix> lanPrefixes;  // both families

  bool ownsMAC(const MACAddress& mac) const;
  bool ownsIPv4(const IPv4Address& address) const;
  bool ownsIPv6(const IPv6Address& address) const;
  bool inLAN(const IPv4Address& address) const;
  bool inLAN(const IPv6Address& address) const;
};

// Adds the MACs and addresses an IX-F member export lists for `asn` (every
// connection and VLAN entry) to `member`, with the member's name. Fails when
// the export cannot be read or does not list the ASN.
Result<void> addFromMemberExport(std::string_view json, int64_t asn, Member& member);

// Fills in the LAN prefixes from the embedded exchange table: every prefix of
// the exchange LANs that hold the member's addresses. Fails when none of its
// addresses lies on a known exchange LAN.
Result<void> findLANPrefixes(Member& member);

}  // namespace ixsentry::quarantine
