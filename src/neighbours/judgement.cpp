/*
 * Turns an exchange's member export and per-minute neighbour documents into findings about MACs
 * that claim, answer for or query addresses they should not, or send too many frames.
 * buildAddressPlan reduces the export to addresses inside the LAN prefixes; judgeNeighbours
 * indexes that plan in a PlanIndex, filters the claims and runs the rules over them. The order of
 * the rules matters: the foreign rule skips pairs of MAC and address already found proxied, and
 * the duplicate rule skips both kinds. Storms and dead address queries read the documents
 * directly. Findings gather in one ordered map.
 */
#include "neighbours/judgement.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <utility>

namespace ixsentry::neighbours {

namespace {

// Addresses as ordered keys: the family first, then the bytes.
using AddressKey = std::pair<bool, std::array<uint8_t, 16>>;

// The flag is true for IPv4 and false sorts first, so IPv6 addresses come before IPv4 ones
// wherever these keys are ordered.
AddressKey keyOf(const IPAddress& address) { return {address.isIPv4, address.bytes}; }

IPAddress addressOf(const AddressKey& key) {
  IPAddress address;
  address.isIPv4 = key.first;
  address.bytes = key.second;
  return address;
}

bool isClaimAnswer(ClaimKind kind) { return kind == ClaimKind::ArpReply || kind == ClaimKind::NeighbourAdvertisement; }

// Link-local IPv6 (fe80::/10) and the unspecified addresses of either
// family are no address of the LAN: every router answers for its own
// link-local one, and ARP probes and duplicate address detection carry the
// unspecified one.
bool isOutsideJudgement(const IPAddress& address) {
  if (address.isIPv4)
    return address.bytes[0] == 0 && address.bytes[1] == 0 && address.bytes[2] == 0 && address.bytes[3] == 0;
  // The mask keeps the top two bits of the second byte: 0xbf & 0xc0 is 0x80, so febf:: is
  // link-local, while 0xc0 & 0xc0 is 0xc0, so fec0:: is not.
  if (address.bytes[0] == 0xfe && (address.bytes[1] & 0xc0) == 0x80) return true;
  return std::all_of(address.bytes.begin(), address.bytes.end(), [](uint8_t byte) { return byte == 0; });
}

enum class Standing : uint8_t {
  Own,         // the exchange's own: never judged
  Assigned,    // the export gives it to a member
  Unassigned,  // inside the LAN prefix, nobody's
  Outside,     // outside every LAN prefix
  Ignored,     // link-local or unspecified
};

// The plan and the exchange's own addresses and MACs, indexed for lookups.
class PlanIndex {
 public:
  // The plan is kept by reference and its assignments are referred to by position, so it must
  // outlive the index and stay unchanged meanwhile.
  PlanIndex(const AddressPlan& plan, std::span<const NeighbourDocument> minutes, const JudgementSettings& settings)
      : plan_(plan) {
    for (size_t i = 0; i < plan.assignments.size(); ++i) {
      const AddressAssignment& assignment = plan.assignments[i];
      // The exchange's own entries go only into the own sets, so they neither make an address
      // Assigned nor tie a MAC to a member.
      if (assignment.exchangeOwn) {
        ownAddresses_.insert(keyOf(assignment.address));
        ownMACs_.insert(assignment.macs.begin(), assignment.macs.end());
        continue;
      }
      byAddress_[keyOf(assignment.address)].push_back(i);
      // try_emplace keeps the first entry: a MAC listed under member 2 and later under member 5
      // counts as member 2's.
      for (const MACAddress& mac : assignment.macs) macMember_.try_emplace(mac, assignment.member);
      memberAsn_.try_emplace(assignment.member, assignment.memberAsn);
    }
    for (const IPAddress& address : settings.ownAddresses) ownAddresses_.insert(keyOf(address));
    ownMACs_.insert(settings.ownMACs.begin(), settings.ownMACs.end());
    for (const NeighbourDocument& minute : minutes) {
      for (const IPAddress& address : minute.ownAddresses) ownAddresses_.insert(keyOf(address));
      // An all-zero ownMAC is not taken as an own one, so claims bearing a zero MAC are not
      // dropped on its account.
      if (minute.ownMAC != MACAddress{}) ownMACs_.insert(minute.ownMAC);
    }
  }

  bool isOwnMAC(const MACAddress& mac) const { return ownMACs_.contains(mac); }

  Standing standingOf(const IPAddress& address) const {
    const AddressKey key = keyOf(address);
    // The order of the tests decides: an address both own and assigned is Own, and a link-local
    // one is Ignored even if an entry or a prefix covers it.
    if (ownAddresses_.contains(key)) return Standing::Own;
    if (isOutsideJudgement(address)) return Standing::Ignored;
    if (byAddress_.contains(key)) return Standing::Assigned;
    for (const IPPrefix& prefix : plan_.lanPrefixes) {
      if (prefix.contains(address)) return Standing::Unassigned;
    }
    return Standing::Outside;
  }

  // The export's entries for an assigned address.
  std::span<const size_t> entriesOf(const IPAddress& address) const {
    auto found = byAddress_.find(keyOf(address));
    if (found == byAddress_.end()) return {};
    return found->second;
  }
  const AddressAssignment& entry(size_t index) const { return plan_.assignments[index]; }

  std::optional<size_t> memberOfMAC(const MACAddress& mac) const {
    auto found = macMember_.find(mac);
    if (found == macMember_.end()) return std::nullopt;
    return found->second;
  }
  std::optional<int64_t> asnOfMember(size_t member) const {
    auto found = memberAsn_.find(member);
    // No value stands both for a member without an ASN and for a member the plan has no entry of.
    return found == memberAsn_.end() ? std::nullopt : found->second;
  }
  std::optional<int64_t> asnOfMAC(const MACAddress& mac) const {
    const std::optional<size_t> member = memberOfMAC(mac);
    return member ? asnOfMember(*member) : std::nullopt;
  }

  // Whether the export lists any MAC for the address, and whether this is one.
  bool listsAnyMAC(const IPAddress& address) const {
    for (size_t index : entriesOf(address)) {
      if (!entry(index).macs.empty()) return true;
    }
    return false;
  }
  bool listsMAC(const IPAddress& address, const MACAddress& mac) const {
    for (size_t index : entriesOf(address)) {
      const std::vector<MACAddress>& macs = entry(index).macs;
      if (std::find(macs.begin(), macs.end(), mac) != macs.end()) return true;
    }
    return false;
  }
  bool assignsTo(const IPAddress& address, size_t member) const {
    for (size_t index : entriesOf(address)) {
      if (entry(index).member == member) return true;
    }
    return false;
  }

 private:
  const AddressPlan& plan_;
  std::map<AddressKey, std::vector<size_t>> byAddress_;
  std::map<MACAddress, size_t> macMember_;
  std::map<size_t, std::optional<int64_t>> memberAsn_;
  std::set<AddressKey> ownAddresses_;
  std::set<MACAddress> ownMACs_;
};

// One claim of an address by a MAC, as judged: a claim of the documents or
// an answer to one of the sensor's probes.
struct Claim {
  AddressKey address;
  MACAddress mac{};
  bool answer = false;
  uint64_t count = 0;
  int64_t hour = 0;
};

// Rounds down for negative times too: -1 gives (-1 - 3599) / 3600 = -1, whereas plain division
// would give 0 and merge it with the hour that begins at 0.
int64_t hourOf(int64_t unixSeconds) { return unixSeconds >= 0 ? unixSeconds / 3600 : (unixSeconds - 3599) / 3600; }

FindingLabel foreignLabel(bool isIPv4) {
  return isIPv4 ? FindingLabel::ForeignARPAddress : FindingLabel::ForeignNDAddress;
}
FindingLabel proxyLabel(bool isIPv4) { return isIPv4 ? FindingLabel::ProxyARP : FindingLabel::ProxyND; }

using PairKey = std::pair<MACAddress, AddressKey>;

// Adds `count` to the finding of (label, MAC, address), creating it.
void addTo(std::map<std::tuple<FindingLabel, AddressKey, MACAddress>, Finding>& findings, FindingLabel label,
           const AddressKey& address, const MACAddress& mac, std::optional<int64_t> memberAsn, uint64_t count) {
  // The label, MAC and address repeat the key, and callers derive memberAsn from the MAC, so a
  // repeated call rewrites equal values; only count accumulates.
  Finding& finding = findings[{label, address, mac}];
  finding.label = label;
  finding.mac = mac;
  finding.address = addressOf(address);
  finding.memberAsn = memberAsn;
  finding.count += count;
}

}  // namespace

std::string_view findingLabelText(FindingLabel label) {
  switch (label) {
    case FindingLabel::ForeignARPAddress: return "Foreign ARP address";
    case FindingLabel::ForeignNDAddress: return "Foreign ND address";
    case FindingLabel::ProxyARP: return "Proxy ARP";
    case FindingLabel::ProxyND: return "Proxy ND";
    case FindingLabel::DuplicateAddress: return "Duplicate address";
    case FindingLabel::ARPStorm: return "ARP storm";
    case FindingLabel::NDStorm: return "ND storm";
    case FindingLabel::DeadAddressQueries: return "Dead address queries";
  }
  return "";
}

AddressPlan buildAddressPlan(const ixf::MemberExport& memberExport, std::span<const IPPrefix> lanPrefixes) {
  AddressPlan plan;
  plan.lanPrefixes.assign(lanPrefixes.begin(), lanPrefixes.end());
  const auto inside = [&](const IPAddress& address) {
    return std::any_of(lanPrefixes.begin(), lanPrefixes.end(),
                       [&](const IPPrefix& prefix) { return prefix.contains(address); });
  };
  for (size_t index = 0; index < memberExport.members.size(); ++index) {
    const ixf::ExportMember& member = memberExport.members[index];
    // A missing member type compares unequal to the text, so such a member counts as an ordinary
    // one.
    const bool exchangeOwn = member.memberType == "ixp";
    for (const std::vector<ixf::MemberVlan>& connection : member.connections) {
      for (const ixf::MemberVlan& vlan : connection) {
        for (const std::optional<ixf::VlanFamily>* family : {&vlan.ipv4, &vlan.ipv6}) {
          // An entry without a readable address, or with one outside all the prefixes, gives no
          // assignment, so its MACs do not reach the plan through it either. Whether the address
          // suits the key it was filed under is not tested.
          if (!*family || !(*family)->address || !inside(*(*family)->address)) continue;
          AddressAssignment& assignment = plan.assignments.emplace_back();
          assignment.address = *(*family)->address;
          // The position in the export identifies the member, so two entries sharing an ASN stay
          // separate members.
          assignment.member = index;
          assignment.memberAsn = member.asn;
          assignment.memberName = member.name.value_or("");
          assignment.macs = (*family)->macs;
          assignment.exchangeOwn = exchangeOwn;
        }
      }
    }
  }
  return plan;
}

// Goes by the first ordinary assignment that lists the MAC, as macMember_ does, so both pick the
// same member. The result is empty for an unlisted MAC and for a member without an ASN.
std::optional<int64_t> memberAsnOfMAC(const AddressPlan& plan, const MACAddress& mac) {
  for (const AddressAssignment& assignment : plan.assignments) {
    if (assignment.exchangeOwn) continue;
    if (std::find(assignment.macs.begin(), assignment.macs.end(), mac) != assignment.macs.end()) {
      return assignment.memberAsn;
    }
  }
  return std::nullopt;
}

std::vector<Finding> judgeNeighbours(const AddressPlan& plan, std::span<const NeighbourDocument> minutes,
                                     const JudgementSettings& settings) {
  const PlanIndex index(plan, minutes, settings);

  // Every claim worth judging: the exchange's own MACs and addresses, and
  // addresses no rule speaks of, drop out here.
  std::vector<Claim> claims;
  // Outside addresses pass, since answering for one is proxying.
  const auto judged = [&](const IPAddress& address, const MACAddress& mac) {
    if (index.isOwnMAC(mac)) return false;
    const Standing standing = index.standingOf(address);
    return standing != Standing::Own && standing != Standing::Ignored;
  };
  for (const NeighbourDocument& minute : minutes) {
    const int64_t hour = hourOf(minute.minute);
    for (const NeighbourClaim& claim : minute.claims) {
      if (claim.count == 0 || !judged(claim.address, claim.mac)) continue;
      claims.push_back(Claim{keyOf(claim.address), claim.mac, isClaimAnswer(claim.kind), claim.count, hour});
    }
    for (const NeighbourProbe& probe : minute.probes) {
      for (const MACAddress& mac : probe.answeredBy) {
        // A probe's answer counts as one claim and is marked as an answer, so it can show proxying
        // by itself.
        if (judged(probe.address, mac)) claims.push_back(Claim{keyOf(probe.address), mac, true, 1, hour});
      }
    }
  }

  std::map<std::tuple<FindingLabel, AddressKey, MACAddress>, Finding> findings;

  // Proxies: answers for addresses nobody holds, outside the LAN, or of
  // more than one member (per family). Those pairs are judged here alone.
  std::set<PairKey> proxied;
  {
    // Per (MAC, family): the members whose addresses it answers for.
    std::map<std::pair<MACAddress, bool>, std::set<size_t>> answeredMembers;
    // The members have to be complete before a claim is judged; otherwise a MAC's first answers
    // would be seen with one member only.
    for (const Claim& claim : claims) {
      if (!claim.answer) continue;
      const IPAddress address = addressOf(claim.address);
      if (index.standingOf(address) != Standing::Assigned) continue;
      // The family is part of the key, so a MAC answering for member 1 over IPv4 and member 2 over
      // IPv6 has one member in each set and is no proxy on that ground.
      std::set<size_t>& members = answeredMembers[{claim.mac, claim.address.first}];
      for (size_t entry : index.entriesOf(address)) members.insert(index.entry(entry).member);
    }
    for (const Claim& claim : claims) {
      if (!claim.answer) continue;
      const IPAddress address = addressOf(claim.address);
      const Standing standing = index.standingOf(address);
      bool proxy = standing == Standing::Unassigned || standing == Standing::Outside;
      if (standing == Standing::Assigned && answeredMembers[{claim.mac, claim.address.first}].size() > 1) {
        // Answering for its own member's address is no proxying; for every
        // other member's it is.
        const std::optional<size_t> own = index.memberOfMAC(claim.mac);
        // A MAC listed for member 1 that answers for addresses of members 1 and 2 is a proxy for
        // member 2's alone; a MAC no member lists is one for both.
        proxy = !own || !index.assignsTo(address, *own);
      }
      if (!proxy) continue;
      proxied.insert({claim.mac, claim.address});
      addTo(findings, proxyLabel(claim.address.first), claim.address, claim.mac, index.asnOfMAC(claim.mac),
            claim.count);
    }
  }

  // Foreign claims: another member's address, or one nobody holds.
  std::set<PairKey> foreign;
  for (const Claim& claim : claims) {
    // The whole pair is skipped, so its claims that were no answers are not reported as foreign
    // either.
    if (proxied.contains({claim.mac, claim.address})) continue;
    const IPAddress address = addressOf(claim.address);
    const Standing standing = index.standingOf(address);
    // An Outside address raises nothing here: only an answer for it counts, and that was taken as
    // proxying above.
    bool isForeign = standing == Standing::Unassigned;
    if (standing == Standing::Assigned) {
      if (index.listsAnyMAC(address)) {
        // The MACs listed for this address decide, so a MAC listed only for another address of the
        // same member is foreign too.
        isForeign = !index.listsMAC(address, claim.mac);
      } else {
        const std::optional<size_t> member = index.memberOfMAC(claim.mac);
        // Without listed MACs, only a MAC known to belong to another member is foreign; an
        // unlisted MAC may be the holder's and is left to the duplicate rule.
        isForeign = member && !index.assignsTo(address, *member);
      }
    }
    if (!isForeign) continue;
    foreign.insert({claim.mac, claim.address});
    addTo(findings, foreignLabel(claim.address.first), claim.address, claim.mac, index.asnOfMAC(claim.mac),
          claim.count);
  }

  // Duplicates: within one hour, two or more MACs claim an assigned address
  // the export lists no MAC for (and that none of them is foreign to).
  {
    std::map<std::pair<AddressKey, int64_t>, std::map<MACAddress, uint64_t>> claimants;
    for (const Claim& claim : claims) {
      const IPAddress address = addressOf(claim.address);
      if (index.standingOf(address) != Standing::Assigned || index.listsAnyMAC(address)) continue;
      if (proxied.contains({claim.mac, claim.address}) || foreign.contains({claim.mac, claim.address})) continue;
      // The hour is part of the key, so two MACs that claim the address in different hours only
      // are no duplicate.
      claimants[{claim.address, claim.hour}][claim.mac] += claim.count;
    }
    std::map<AddressKey, std::map<MACAddress, uint64_t>> duplicates;
    for (const auto& [where, macs] : claimants) {
      if (macs.size() < 2) continue;
      // Only hours with two or more claimants add to the totals: if A and B claim in hour 7 and A
      // alone in hour 8, A's count is that of hour 7.
      for (const auto& [mac, count] : macs) duplicates[where.first][mac] += count;
    }
    for (const auto& [address, macs] : duplicates) {
      Finding finding;
      finding.label = FindingLabel::DuplicateAddress;
      finding.address = addressOf(address);
      // The lowest MAC leads and the others follow in ascending order, so the same claimants give
      // the same finding whatever order they came in.
      finding.mac = macs.begin()->first;
      for (const auto& [mac, count] : macs) {
        if (mac != finding.mac) finding.otherMACs.push_back(mac);
        finding.count += count;
      }
      const std::span<const size_t> entries = index.entriesOf(finding.address);
      if (!entries.empty()) finding.memberAsn = index.entry(entries.front()).memberAsn;
      // std::move is only a cast; the key is built from the finding before the assignment takes
      // its contents.
      findings[{finding.label, address, finding.mac}] = std::move(finding);
    }
  }

  // Storms: a MAC's ARP or ND frames of one minute, over all documents of it.
  {
    std::map<std::pair<MACAddress, int64_t>, std::pair<uint64_t, uint64_t>> perMinute;
    for (const NeighbourDocument& minute : minutes) {
      for (const NeighbourFrameCounts& frames : minute.frames) {
        if (index.isOwnMAC(frames.mac)) continue;
        std::pair<uint64_t, uint64_t>& counts = perMinute[{frames.mac, minute.minute}];
        counts.first += frames.arp;
        counts.second += frames.nd;
      }
    }
    for (const auto& [where, counts] : perMinute) {
      const MACAddress& mac = where.first;
      for (const auto& [label, count, threshold] :
           {std::tuple{FindingLabel::ARPStorm, counts.first, settings.arpStormPerMinute},
            std::tuple{FindingLabel::NDStorm, counts.second, settings.ndStormPerMinute}}) {
        // The threshold itself is allowed: with 100, a minute of 100 frames raises nothing and one
        // of 101 does.
        if (count <= threshold) continue;
        // Storms concern no address, so they share the empty key, and a MAC has one finding per
        // label holding its busiest minute: storms of 300 and 500 frames give 500, not 800.
        Finding& finding = findings[{label, AddressKey{}, mac}];
        finding.label = label;
        finding.mac = mac;
        finding.memberAsn = index.asnOfMAC(mac);
        finding.count = std::max(finding.count, count);
      }
    }
  }

  // Dead address queries: per hour, one member's routers (or one MAC no
  // member lists) asking for an address nobody holds.
  {
    // The asking party: a member, or a MAC the export does not list.
    using Asker = std::pair<std::optional<size_t>, MACAddress>;
    const auto askerOf = [&](const MACAddress& mac) {
      const std::optional<size_t> member = index.memberOfMAC(mac);
      // A member's routers share one asker, so two of them with 30 queries each make 60 together,
      // while an unlisted MAC stands by itself.
      return member ? Asker{member, MACAddress{}} : Asker{std::nullopt, mac};
    };
    std::map<std::tuple<AddressKey, Asker, int64_t>, std::map<MACAddress, uint64_t>> perHour;
    for (const NeighbourDocument& minute : minutes) {
      const int64_t hour = hourOf(minute.minute);
      for (const NeighbourQuery& query : minute.queries) {
        if (query.count == 0 || index.isOwnMAC(query.querier)) continue;
        if (index.standingOf(query.target) != Standing::Unassigned) continue;
        perHour[{keyOf(query.target), askerOf(query.querier), hour}][query.querier] += query.count;
      }
    }
    std::map<std::pair<AddressKey, Asker>, std::map<MACAddress, uint64_t>> dead;
    for (const auto& [where, queriers] : perHour) {
      uint64_t total = 0;
      for (const auto& [mac, count] : queriers) total += count;
      // Hours at or below the limit are left out of the reported count as well.
      if (total <= settings.deadQueriesPerHour) continue;
      std::map<MACAddress, uint64_t>& merged = dead[{std::get<0>(where), std::get<1>(where)}];
      for (const auto& [mac, count] : queriers) merged[mac] += count;
    }
    for (const auto& [where, queriers] : dead) {
      Finding finding;
      finding.label = FindingLabel::DeadAddressQueries;
      finding.address = addressOf(where.first);
      // On a tie max_element returns the first, which is the lowest MAC. A MAC belongs to just one
      // asker, so two askers of the same address cannot lead with the same MAC and overwrite each
      // other's finding.
      auto loudest = std::max_element(queriers.begin(), queriers.end(),
                                      [](const auto& a, const auto& b) { return a.second < b.second; });
      finding.mac = loudest->first;
      for (const auto& [mac, count] : queriers) {
        if (mac != finding.mac) finding.otherMACs.push_back(mac);
        finding.count += count;
      }
      if (where.second.first) finding.memberAsn = index.asnOfMember(*where.second.first);
      findings[{finding.label, where.first, finding.mac}] = std::move(finding);
    }
  }

  std::vector<Finding> sorted;
  sorted.reserve(findings.size());
  // The map's key order makes the list sorted by label, then address, then MAC. Its values can be
  // moved from because it is not read again.
  for (auto& [key, finding] : findings) sorted.push_back(std::move(finding));
  return sorted;
}

}  // namespace ixsentry::neighbours
