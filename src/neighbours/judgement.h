// The judgement of what ixsentry-arpnd saw on one exchange LAN against the
// member export: which MACs claim addresses that are not theirs, answer for
// addresses nobody holds, share an address, flood address resolution, or
// keep asking for departed members. The sensor's offline mode and the
// receiver make the same judgement with the same thresholds, so it lives
// here once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "decoder/frame_decoder.h"  // MACAddress
#include "exchanges/ip_address.h"
#include "ixf/member_export.h"
#include "wire/neighbour_document.h"

namespace ixsentry::neighbours {

enum class FindingLabel : uint8_t {
  ForeignARPAddress,   // "Foreign ARP address"
  ForeignNDAddress,    // "Foreign ND address"
  ProxyARP,            // "Proxy ARP"
  ProxyND,             // "Proxy ND"
  DuplicateAddress,    // "Duplicate address"
  ARPStorm,            // "ARP storm"
  NDStorm,             // "ND storm"
  DeadAddressQueries,  // "Dead address queries"
};

// The incident label, exactly as pages, mails and findings show it.
std::string_view findingLabelText(FindingLabel label);

// What one exchange LAN's member export says about its addresses.
struct AddressAssignment {
  IPAddress address;
  size_t member = 0;                 // the member's position in the export's member_list (who is who)
  std::optional<int64_t> memberAsn;  // none: an entry without a usable ASN
  std::string memberName;
  std::vector<MACAddress> macs;  // the MACs the export lists with it (may be none)
  bool exchangeOwn = false;      // an entry of member_type "ixp" (route servers and the like)
};

struct AddressPlan {
  std::vector<IPPrefix> lanPrefixes;  // the LAN's IPv4 and IPv6 prefixes
  std::vector<AddressAssignment> assignments;
};

// The plan of the LAN with these prefixes: every member connection whose
// address lies inside one of them.
AddressPlan buildAddressPlan(const ixf::MemberExport& memberExport, std::span<const IPPrefix> lanPrefixes);

// The ASN of the member the plan lists this MAC for (the first such entry),
// if any; the exchange's own entries are no member.
std::optional<int64_t> memberAsnOfMAC(const AddressPlan& plan, const MACAddress& mac);

// The thresholds' defaults, the same for the sensor's own judgement and the
// receiver's (each takes --arp-storm, --nd-storm and --dead-query-threshold).
inline constexpr uint64_t defaultARPStormPerMinute = 4000;
inline constexpr uint64_t defaultNDStormPerMinute = 4000;
inline constexpr uint64_t defaultDeadQueriesPerHour = 60;

struct JudgementSettings {
  uint64_t arpStormPerMinute = defaultARPStormPerMinute;    // more ARP frames than this in a minute from one MAC
  uint64_t ndStormPerMinute = defaultNDStormPerMinute;      // the same for neighbour discovery
  uint64_t deadQueriesPerHour = defaultDeadQueriesPerHour;  // more queries than this of one unassigned address an hour
  std::vector<IPAddress> ownAddresses;  // never foreign, proxies or dead (an ARP sponge, the sensor)
  std::vector<MACAddress> ownMACs;
};

// One thing wrong, found once over all the minutes judged:
// - foreign and proxy: one per (label, MAC, address), `count` the claims
//   behind it (a probe answered counts one);
// - duplicate address: one per address, `mac` the first claimant in MAC
//   order and `otherMACs` the rest, attributed to the address's member,
//   `count` the claims of every MAC named;
// - storms: one per (label, MAC), `address` left empty, `count` the
//   loudest minute's frames;
// - dead address queries: one per (address, asking member, or the MAC
//   itself where no member lists it), `mac` the member's loudest querier
//   and `otherMACs` its other queriers, `count` the queries of the hours
//   over the threshold.
struct Finding {
  FindingLabel label = FindingLabel::ForeignARPAddress;
  MACAddress mac{};  // the offending MAC (for a duplicate, the first of the MACs sharing the address)
  IPAddress address;
  std::optional<int64_t> memberAsn;   // the member owning the MAC (or, for a duplicate, the address)
  std::vector<MACAddress> otherMACs;  // the other MACs sharing an address, or a member's other queriers
  uint64_t count = 0;                 // frames or queries behind the finding
};

// Judges the documents of one LAN (minutes in any order, the sensor's own
// MAC and addresses taken from them as well as from the settings). Claims
// and queries are judged per hour where the rule says so (duplicates, dead
// queries); frame counts per minute (storms, summing documents of the same
// minute). IPv6 link-local and unspecified addresses are no LAN address:
// routers answer for their own link-local ones all the time, so they make
// no finding. Findings come sorted by label, address and MAC.
std::vector<Finding> judgeNeighbours(const AddressPlan& plan, std::span<const NeighbourDocument> minutes,
                                     const JudgementSettings& settings);

}  // namespace ixsentry::neighbours
