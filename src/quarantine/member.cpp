#include "quarantine/member.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "decoder/mac_text.h"
#include "exchanges/exchange_table.h"

namespace ixsentry::quarantine {
namespace {

using nlohmann::json;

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

// The member's entries for one address family of a VLAN entry.
void addFamily(const json& family, bool ipv4, Member& member) {
  if (!family.is_object()) return;
  if (auto address = family.find("address"); address != family.end() && address->is_string()) {
    const std::optional<IPAddress> parsed = IPAddress::parse(address->get<std::string>());
    if (parsed && parsed->isIPv4 == ipv4) {
      if (ipv4) {
        addOnce(member.ipv4, IPv4Address{parsed->bytes[0], parsed->bytes[1], parsed->bytes[2], parsed->bytes[3]});
      } else {
        IPv6Address raw;
        std::copy_n(parsed->bytes.begin(), 16, raw.begin());
        addOnce(member.ipv6, raw);
      }
    }
  }
  if (auto macs = family.find("mac_addresses"); macs != family.end() && macs->is_array()) {
    for (const json& mac : *macs) {
      if (!mac.is_string()) continue;
      if (const std::optional<MACAddress> parsed = parseMACText(mac.get<std::string>())) addOnce(member.macs, *parsed);
    }
  }
}

}  // namespace

bool Member::ownsMAC(const MACAddress& mac) const { return contains(macs, mac); }
bool Member::ownsIPv4(const IPv4Address& address) const { return contains(ipv4, address); }
bool Member::ownsIPv6(const IPv6Address& address) const { return contains(ipv6, address); }
bool Member::inLAN(const IPv4Address& address) const { return prefixHolds(lanPrefixes, IPAddress::fromIPv4(address)); }
bool Member::inLAN(const IPv6Address& address) const {
  IPAddress candidate;
  candidate.bytes = address;
  return prefixHolds(lanPrefixes, candidate);
}

Result<void> addFromMemberExport(std::string_view text, int64_t asn, Member& member) {
  const json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return fail("the member export is not JSON");
  const auto list = document.find("member_list");
  if (!document.is_object() || list == document.end() || !list->is_array()) {
    return fail("the member export has no member_list");
  }
  bool found = false;
  for (const json& entry : *list) {
    if (!entry.is_object()) continue;
    const auto number = entry.find("asnum");
    if (number == entry.end() || !number->is_number_integer() || number->get<int64_t>() != asn) continue;
    found = true;
    member.asn = asn;
    if (auto name = entry.find("name"); name != entry.end() && name->is_string())
      member.name = name->get<std::string>();
    const auto connections = entry.find("connection_list");
    if (connections == entry.end() || !connections->is_array()) continue;
    for (const json& connection : *connections) {
      if (!connection.is_object()) continue;
      const auto vlans = connection.find("vlan_list");
      if (vlans == connection.end() || !vlans->is_array()) continue;
      for (const json& vlan : *vlans) {
        if (!vlan.is_object()) continue;
        if (auto v4 = vlan.find("ipv4"); v4 != vlan.end()) addFamily(*v4, true, member);
        if (auto v6 = vlan.find("ipv6"); v6 != vlan.end()) addFamily(*v6, false, member);
      }
    }
  }
  if (!found) return fail("the member export lists no member with ASN " + std::to_string(asn));
  return {};
}

Result<void> findLANPrefixes(Member& member) {
  std::vector<int64_t> lans;
  for (const IPv4Address& address : member.ipv4) addOnce(lans, isIXPRange(IPAddress::fromIPv4(address)));
  for (const IPv6Address& address : member.ipv6) addOnce(lans, isIXPRange(IPAddress::fromIPv6(address)));
  for (int64_t lan : lans) {
    for (const IPPrefix& prefix : exchangeLANPrefixes(lan)) {
      const bool known = std::any_of(member.lanPrefixes.begin(), member.lanPrefixes.end(), [&](const IPPrefix& p) {
        return p.address == prefix.address && p.length == prefix.length;
      });
      if (!known) member.lanPrefixes.push_back(prefix);
    }
  }
  if (member.lanPrefixes.empty()) {
    return fail("none of the member's addresses lies on a known exchange LAN; name its prefixes with --lan-prefix");
  }
  return {};
}

}  // namespace ixsentry::quarantine
