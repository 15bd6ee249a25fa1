/*
 * Chooses which addresses to probe and builds the frames that ask for them. probeTargets takes the
 * members' assigned addresses and adds a few unassigned ones, which change with the round number.
 * buildProbeFrames then writes an ARP request or a neighbour solicitation for each target into one
 * shared buffer and notes where each frame lies. The two append functions only ever add at the end
 * of that buffer, so they measure from their own start.
 */
#include "arpnd/probe_frames.h"

#include <algorithm>

namespace ixsentry::arpnd {
namespace {

// The Ethernet minimum of 64 bytes less the 4-byte check sequence.
constexpr size_t minimumFrame = 60;

void put16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

template <typename Bytes>
void put(std::vector<uint8_t>& out, const Bytes& bytes, size_t count) {
  // Takes the leading bytes only: an IPv4 address sits in the first 4 bytes of the array that
  // holds 16 for IPv6.
  out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}

bool isAssigned(const neighbours::AddressPlan& plan, const IPAddress& address) {
  return std::any_of(plan.assignments.begin(), plan.assignments.end(),
                     [&](const neighbours::AddressAssignment& a) { return a.address == address; });
}

bool isOwn(std::span<const IPAddress> own, const IPAddress& address) {
  return std::find(own.begin(), own.end(), address) != own.end();
}

bool insideLAN(const neighbours::AddressPlan& plan, const IPAddress& address) {
  return std::any_of(plan.lanPrefixes.begin(), plan.lanPrefixes.end(),
                     [&](const IPPrefix& prefix) { return prefix.contains(address); });
}

// The prefix's last address less `back` (host bits all ones, minus back).
IPAddress highHost(const IPPrefix& prefix, uint32_t back) {
  IPAddress address = prefix.address;
  const int bits = address.isIPv4 ? 32 : 128;
  const size_t bytes = address.isIPv4 ? 4 : 16;
  // Bit 0 is the top bit of the first byte. For a /22 this sets the low two bits of the third byte
  // and all of the fourth.
  for (int bit = prefix.length; bit < bits; ++bit) address.bytes[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
  // Subtracts from the last byte upwards, carrying a borrow: 0x03 less 5 leaves 0xfe and takes 1
  // from the byte before. On a small prefix the result can fall below its first address, so
  // probeTargets checks it with contains().
  uint32_t borrow = back;
  for (size_t i = bytes; i-- > 0 && borrow > 0;) {
    const uint32_t value = address.bytes[i];
    address.bytes[i] = static_cast<uint8_t>(value - (borrow & 0xff));
    borrow = (borrow >> 8) + (value < (borrow & 0xff) ? 1 : 0);
  }
  return address;
}

// The address right past the prefix (its last address plus one), if any.
std::optional<IPAddress> pastPrefix(const IPPrefix& prefix) {
  IPAddress address = highHost(prefix, 0);
  const size_t bytes = address.isIPv4 ? 4 : 16;
  for (size_t i = bytes; i-- > 0;) {
    // A byte that wraps from 0xff to 0 carries into the one before it, so 2, 255 becomes 3, 0. If
    // every byte wraps, there is no address past the prefix.
    if (++address.bytes[i] != 0) return address;
  }
  return std::nullopt;
}

// The ones' complement sum of the IPv6 pseudo-header and the ICMPv6 message.
uint16_t icmpv6Checksum(std::span<const uint8_t> ipv6Header, std::span<const uint8_t> message) {
  uint32_t sum = 0;
  const auto add = [&](std::span<const uint8_t> bytes) {
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    if (bytes.size() % 2 != 0) sum += static_cast<uint32_t>(bytes.back() << 8);
  };
  add(ipv6Header.subspan(8, 32));  // source and destination
  // The pseudo-header's length and next header; both fit 16 bits, so their upper halves add
  // nothing.
  sum += static_cast<uint32_t>(message.size());
  sum += 58;
  add(message);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // The carries have been folded back into 16 bits, for example 0x2fffd to 0xffff, before the
  // complement.
  return static_cast<uint16_t>(~sum);
}

}  // namespace

void appendArpRequest(std::vector<uint8_t>& out, const MACAddress& mac, const IPAddress& from,
                      const IPAddress& target) {
  const size_t start = out.size();
  out.insert(out.end(), 6, 0xff);
  put(out, mac, 6);
  put16(out, 0x0806);
  put16(out, 1);
  put16(out, 0x0800);
  out.push_back(6);
  out.push_back(4);
  put16(out, 1);
  put(out, mac, 6);
  put(out, from.bytes, 4);
  // The target's MAC is what the request asks for, so it is left zero.
  out.insert(out.end(), 6, 0);
  put(out, target.bytes, 4);
  // 14 bytes of Ethernet and 28 of ARP make 42, so 18 bytes of padding follow. The size counts
  // from `start` because earlier frames may lie in front.
  out.resize(start + minimumFrame, 0);
}

void appendNeighbourSolicitation(std::vector<uint8_t>& out, const MACAddress& mac, const IPAddress& from,
                                 const IPAddress& target) {
  const size_t start = out.size();
  // The target's solicited-node group: ff02::1:ff00:0/104 plus its last 24 bits.
  std::array<uint8_t, 16> group = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff};
  std::copy(target.bytes.begin() + 13, target.bytes.end(), group.begin() + 13);
  // An IPv6 multicast MAC is 33:33 and the group's last four bytes, here 0xff and the target's
  // last three.
  const uint8_t groupMAC[6] = {0x33, 0x33, 0xff, target.bytes[13], target.bytes[14], target.bytes[15]};
  out.insert(out.end(), groupMAC, groupMAC + 6);
  put(out, mac, 6);
  put16(out, 0x86DD);
  const size_t ipv6 = out.size();
  out.push_back(0x60);
  out.insert(out.end(), 3, 0);
  put16(out, 32);  // 24 bytes of solicitation, 8 of option
  out.push_back(58);
  // Receivers drop neighbour discovery with any other hop limit, as decodeIPv6 does.
  out.push_back(255);
  put(out, from.bytes, 16);
  put(out, group, 16);
  const size_t icmp = out.size();
  out.push_back(135);
  out.push_back(0);
  put16(out, 0);  // checksum, below
  out.insert(out.end(), 4, 0);
  put(out, target.bytes, 16);
  out.push_back(1);  // source link-layer address
  out.push_back(1);
  put(out, mac, 6);
  // Summed once the message is complete and while its checksum field is still zero. The offsets
  // are turned into spans only here, since appending may move the buffer.
  const uint16_t checksum = icmpv6Checksum(std::span(out).subspan(ipv6, 40), std::span(out).subspan(icmp));
  out[icmp + 2] = static_cast<uint8_t>(checksum >> 8);
  out[icmp + 3] = static_cast<uint8_t>(checksum);
  if (out.size() - start < minimumFrame) out.resize(start + minimumFrame, 0);
}

std::vector<IPAddress> probeTargets(const neighbours::AddressPlan& plan, std::span<const IPAddress> unassigned,
                                    std::span<const IPAddress> ownAddresses, uint64_t round) {
  std::vector<IPAddress> targets;
  for (const neighbours::AddressAssignment& assignment : plan.assignments) {
    if (assignment.exchangeOwn || isOwn(ownAddresses, assignment.address)) continue;
    // An address assigned more than once is probed once, at its first place in the plan.
    if (std::find(targets.begin(), targets.end(), assignment.address) == targets.end()) {
      targets.push_back(assignment.address);
    }
  }
  std::vector<IPAddress> inside, outside;
  if (!unassigned.empty()) {
    for (const IPAddress& address : unassigned) {
      if (isAssigned(plan, address) || isOwn(ownAddresses, address)) continue;
      (insideLAN(plan, address) ? inside : outside).push_back(address);
    }
  } else {
    for (const IPPrefix& prefix : plan.lanPrefixes) {
      // IPv4 starts one below the top to pass over the broadcast address; IPv6 has none and starts
      // at the top. The search looks at no more than the top 64 addresses and takes up to three
      // free ones from each prefix.
      for (uint32_t back = prefix.address.isIPv4 ? 1 : 0, found = 0; back < 64 && found < 3; ++back) {
        const IPAddress candidate = highHost(prefix, back);
        if (!prefix.contains(candidate) || isAssigned(plan, candidate) || isOwn(ownAddresses, candidate)) continue;
        inside.push_back(candidate);
        ++found;
      }
    }
    if (!plan.lanPrefixes.empty()) {
      if (const std::optional<IPAddress> past = pastPrefix(plan.lanPrefixes.front())) outside.push_back(*past);
    }
  }
  const size_t insideCount = std::min<size_t>(3, inside.size());
  // Each round moves on by three and wraps: with five addresses, round 0 takes 0, 1, 2 and round 1
  // takes 3, 4, 0. As the count never exceeds the list, a round repeats no entry, and an empty
  // list never reaches the modulo.
  for (size_t i = 0; i < insideCount; ++i) targets.push_back(inside[(round * 3 + i) % inside.size()]);
  if (!outside.empty()) targets.push_back(outside[round % outside.size()]);
  return targets;
}

ProbeFrames buildProbeFrames(const ProbeSource& source, std::span<const IPAddress> targets) {
  const IPAddress* fromIPv4 = nullptr;
  const IPAddress* fromIPv6 = nullptr;
  // The first address of each family becomes the sender for all targets of that family.
  for (const IPAddress& address : source.addresses) {
    if (address.isIPv4 && fromIPv4 == nullptr) fromIPv4 = &address;
    if (!address.isIPv4 && fromIPv6 == nullptr) fromIPv6 = &address;
  }
  ProbeFrames frames;
  // 86 bytes is the larger frame, a solicitation of 14 + 40 + 32; an ARP request takes 60. The
  // buffer therefore does not grow while it is filled.
  frames.bytes.reserve(targets.size() * 86);
  frames.entries.reserve(targets.size());
  for (const IPAddress& target : targets) {
    const size_t offset = frames.bytes.size();
    if (target.isIPv4 && fromIPv4 != nullptr) {
      appendArpRequest(frames.bytes, source.mac, *fromIPv4, target);
    } else if (!target.isIPv4 && fromIPv6 != nullptr) {
      appendNeighbourSolicitation(frames.bytes, source.mac, *fromIPv6, target);
    } else {
      // Without a source address of the target's family no frame can be built, so there may be
      // fewer entries than targets.
      continue;
    }
    frames.entries.push_back(
        {target, static_cast<uint32_t>(offset), static_cast<uint32_t>(frames.bytes.size() - offset)});
  }
  return frames;
}

}  // namespace ixsentry::arpnd
