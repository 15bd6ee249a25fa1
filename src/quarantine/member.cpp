/*
 * Collects a member's MACs, addresses and LAN prefixes and answers whether a given one belongs to
 * it. addFromMemberExport fills the address lists, and findLANPrefixes derives the prefixes from
 * them, so it has to run after the addresses are in. The inLAN questions read only those prefixes
 * and answer false while there are none.
 */
#include "quarantine/member.h"

#include <algorithm>

#include "exchanges/exchange_table.h"
#include "ixf/member_export.h"

namespace ixsentry::quarantine {
namespace {

// Packs the six bytes into the low 48 bits, first byte highest, so different MACs give different
// numbers: 02:00:00:00:00:01 becomes 0x020000000001.
uint64_t macNumber(const MACAddress& mac) {
  uint64_t number = 0;
  for (uint8_t byte : mac) number = number << 8 | byte;
  return number;
}

template <typename T>
bool contains(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

template <typename T>
void addOnce(std::vector<T>& list, const T& value) {
  if (!contains(list, value)) list.push_back(value);
}

bool prefixHolds(const std::vector<IPPrefix>& prefixes, const IPAddress& address) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const IPPrefix& p) { return p.contains(address); });
}

// The member's entries for one address family of a VLAN entry: an address
// filed under the other family is not taken.
void addFamily(const ixf::VlanFamily& family, bool ipv4, Member& member) {
  if (family.address && family.address->isIPv4 == ipv4) {
    const std::array<uint8_t, 16>& bytes = family.address->bytes;
    if (ipv4) {
      addOnce(member.ipv4, IPv4Address{bytes[0], bytes[1], bytes[2], bytes[3]});
    } else {
      IPv6Address raw;
      std::copy_n(bytes.begin(), 16, raw.begin());
      addOnce(member.ipv6, raw);
    }
  }
  // The MACs are taken even when the address is absent or was filed under the wrong family.
  for (const MACAddress& mac : family.macs) addOnce(member.macs, mac);
}

}  // namespace

// Asked for nearly every frame of a capture: the six bytes compared as one
// number rather than through a library call.
bool Member::ownsMAC(const MACAddress& mac) const {
  const uint64_t wanted = macNumber(mac);
  for (const MACAddress& own : macs) {
    if (macNumber(own) == wanted) return true;
  }
  return false;
}
bool Member::ownsIPv4(const IPv4Address& address) const { return contains(ipv4, address); }
bool Member::ownsIPv6(const IPv6Address& address) const { return contains(ipv6, address); }
bool Member::inLAN(const IPv4Address& address) const { return prefixHolds(lanPrefixes, IPAddress::fromIPv4(address)); }
bool Member::inLAN(const IPv6Address& address) const {
  IPAddress candidate;
  candidate.bytes = address;
  return prefixHolds(lanPrefixes, candidate);
}

Result<void> addFromMemberExport(std::string_view text, int64_t asn, Member& member) {
  const CodedResult<ixf::MemberExport, ixf::MemberExportFault> read = ixf::readMemberExport(text);
  if (!read) {
    return fail(read.error().code == ixf::MemberExportFault::NotJSON ? "the member export is not JSON"
                                                                     : "the member export has no member_list");
  }
  bool found = false;
  for (const ixf::ExportMember& entry : read->members) {
    // The loop goes on after a match: if several entries carry the ASN, their addresses add up and
    // the last name given stays.
    if (entry.asn != asn) continue;
    found = true;
    member.asn = asn;
    if (entry.name) member.name = *entry.name;
    for (const std::vector<ixf::MemberVlan>& connection : entry.connections) {
      for (const ixf::MemberVlan& vlan : connection) {
        if (vlan.ipv4) addFamily(*vlan.ipv4, true, member);
        if (vlan.ipv6) addFamily(*vlan.ipv6, false, member);
      }
    }
  }
  // Only a matching entry writes to the member, so it is unchanged here.
  if (!found) return fail("the member export lists no member with ASN " + std::to_string(asn));
  return {};
}

Result<void> findLANPrefixes(Member& member) {
  std::vector<int64_t> lans;
  // The number returned stands for a LAN, and addOnce keeps it once, so two addresses on one LAN
  // lead to a single prefix lookup.
  for (const IPv4Address& address : member.ipv4) addOnce(lans, isIXPRange(IPAddress::fromIPv4(address)));
  for (const IPv6Address& address : member.ipv6) addOnce(lans, isIXPRange(IPAddress::fromIPv6(address)));
  for (int64_t lan : lans) {
    for (const IPPrefix& prefix : exchangeLANPrefixes(lan)) {
      // Address and length must both agree, so a /23 and a /24 starting at the same address are
      // both kept.
      const bool known = std::any_of(member.lanPrefixes.begin(), member.lanPrefixes.end(), [&](const IPPrefix& p) {
        return p.address == prefix.address && p.length == prefix.length;
      });
      if (!known) member.lanPrefixes.push_back(prefix);
    }
  }
  // Prefixes set before the call count too: with one in place this succeeds even if the lookup
  // added nothing.
  if (member.lanPrefixes.empty()) {
    return fail("none of the member's addresses lies on a known exchange LAN; name its prefixes with --lan-prefix");
  }
  return {};
}

}  // namespace ixsentry::quarantine
