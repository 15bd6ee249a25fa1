#include "quarantine/probe_plan.h"

#include <algorithm>

namespace ixsentry::quarantine {
namespace {

// Documentation addresses: never assigned on any exchange LAN.
constexpr IPv4Address outsideIPv4[] = {{192, 0, 2, 77}, {198, 51, 100, 77}};
constexpr IPv6Address outsideIPv6[] = {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x77},
                                       {0x20, 0x01, 0x0d, 0xb8, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x77}};
constexpr size_t insideTargets = 3;

// The probe frames' sizes, reserved before they are built: an ARP request
// padded to the minimum Ethernet frame (without its checksum), and a
// neighbour solicitation (Ethernet, IPv6 and ICMPv6 headers, target and
// source link-layer option). Built into a buffer that holds them from the
// start, they also keep GCC 12 from its false out-of-bounds reports on
// appending to a vector it has just seen filled to its exact size.
constexpr size_t arpFrameSize = 60;
constexpr size_t neighbourSolicitationSize = 14 + 40 + 8 + 16 + 8;

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// The host address `fromTop` below the top of `prefix` (1: the highest
// address for IPv6, the highest below the broadcast address for IPv4).
IPAddress nearTop(const IPPrefix& prefix, unsigned fromTop) {
  IPAddress address = prefix.address;
  const int bits = address.isIPv4 ? 32 : 128;
  for (int bit = prefix.length; bit < bits; ++bit) address.bytes[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
  unsigned borrow = address.isIPv4 ? fromTop : fromTop - 1;
  for (int i = bits / 8 - 1; i >= 0 && borrow > 0; --i) {
    const unsigned value = address.bytes[i];
    address.bytes[i] = static_cast<uint8_t>(value - (borrow & 0xff));
    borrow = (borrow >> 8) + ((borrow & 0xff) > value ? 1 : 0);
  }
  return address;
}

uint16_t checksum(const std::vector<uint8_t>& bytes, uint32_t sum) {
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  if (bytes.size() % 2 != 0) sum += static_cast<uint32_t>(bytes.back() << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

Result<ProbeTargets> planProbeTargets(const Member& member, const std::vector<IPAddress>& sources) {
  ProbeTargets targets;
  for (const IPAddress& source : sources) {
    const auto prefix = std::find_if(member.lanPrefixes.begin(), member.lanPrefixes.end(),
                                     [&](const IPPrefix& p) { return p.contains(source); });
    if (prefix == member.lanPrefixes.end()) {
      return fail("probe source " + source.text() + " is outside the LAN's prefixes");
    }
    const int bits = source.isIPv4 ? 32 : 128;
    if (bits - prefix->length < 3) return fail("the LAN prefix " + prefix->text() + " is too small to probe");
    for (unsigned fromTop = 1; fromTop < 64; ++fromTop) {
      const IPAddress candidate = nearTop(*prefix, fromTop);
      if (candidate == source) continue;
      if (source.isIPv4) {
        const IPv4Address raw{candidate.bytes[0], candidate.bytes[1], candidate.bytes[2], candidate.bytes[3]};
        if (member.ownsIPv4(raw)) continue;
        targets.ipv4.push_back(raw);
        if (targets.ipv4.size() == insideTargets) break;
      } else {
        if (member.ownsIPv6(candidate.bytes)) continue;
        targets.ipv6.push_back(candidate.bytes);
        if (targets.ipv6.size() == insideTargets) break;
      }
    }
    if (source.isIPv4) {
      targets.ipv4.insert(targets.ipv4.end(), std::begin(outsideIPv4), std::end(outsideIPv4));
    } else {
      targets.ipv6.insert(targets.ipv6.end(), std::begin(outsideIPv6), std::end(outsideIPv6));
    }
  }
  return targets;
}

std::vector<uint8_t> arpRequestFrame(const MACAddress& sourceMAC, const IPv4Address& source,
                                     const IPv4Address& target) {
  std::vector<uint8_t> frame;
  frame.reserve(arpFrameSize);
  frame.insert(frame.end(), 6, 0xff);
  frame.insert(frame.end(), sourceMAC.begin(), sourceMAC.end());
  put16(frame, 0x0806);
  put16(frame, 1);       // Ethernet
  put16(frame, 0x0800);  // IPv4
  frame.push_back(6);
  frame.push_back(4);
  put16(frame, 1);  // request
  frame.insert(frame.end(), sourceMAC.begin(), sourceMAC.end());
  frame.insert(frame.end(), source.begin(), source.end());
  frame.insert(frame.end(), 6, 0);
  frame.insert(frame.end(), target.begin(), target.end());
  frame.resize(arpFrameSize, 0);
  return frame;
}

std::vector<uint8_t> neighbourSolicitationFrame(const MACAddress& sourceMAC, const IPv6Address& source,
                                                const IPv6Address& target) {
  IPv6Address group = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff, target[13], target[14], target[15]};
  std::vector<uint8_t> icmp = {135, 0, 0, 0, 0, 0, 0, 0};
  icmp.insert(icmp.end(), target.begin(), target.end());
  icmp.push_back(1);  // source link-layer address option, 8 bytes
  icmp.push_back(1);
  icmp.insert(icmp.end(), sourceMAC.begin(), sourceMAC.end());
  // The checksum covers a pseudo header of both addresses, the length and
  // the next header value.
  std::vector<uint8_t> pseudo(source.begin(), source.end());
  pseudo.insert(pseudo.end(), group.begin(), group.end());
  uint32_t sum = 0;
  for (size_t i = 0; i < pseudo.size(); i += 2) sum += static_cast<uint32_t>(pseudo[i] << 8 | pseudo[i + 1]);
  sum += static_cast<uint32_t>(icmp.size()) + 58;
  const uint16_t check = checksum(icmp, sum);
  icmp[2] = static_cast<uint8_t>(check >> 8);
  icmp[3] = static_cast<uint8_t>(check);

  std::vector<uint8_t> frame;
  frame.reserve(neighbourSolicitationSize);
  frame.insert(frame.end(), {0x33, 0x33, group[12], group[13], group[14], group[15]});
  frame.insert(frame.end(), sourceMAC.begin(), sourceMAC.end());
  put16(frame, 0x86dd);
  frame.insert(frame.end(), {0x60, 0, 0, 0});
  put16(frame, static_cast<uint16_t>(icmp.size()));
  frame.push_back(58);
  frame.push_back(255);  // hop limit: neighbour discovery is refused with any other
  frame.insert(frame.end(), source.begin(), source.end());
  frame.insert(frame.end(), group.begin(), group.end());
  frame.insert(frame.end(), icmp.begin(), icmp.end());
  return frame;
}

ProbeSchedule::ProbeSchedule(std::vector<std::vector<uint8_t>> frames, std::chrono::milliseconds spacing,
                             std::chrono::milliseconds roundInterval)
    : frames_(std::move(frames)), spacing_(spacing), roundInterval_(roundInterval) {}

const std::vector<uint8_t>* ProbeSchedule::due(std::chrono::steady_clock::time_point now) {
  if (frames_.empty()) return nullptr;
  if (!roundStart_) roundStart_ = now;
  if (nextInRound_ == frames_.size() && now >= *roundStart_ + roundInterval_) {
    roundStart_ = *roundStart_ + roundInterval_;
    if (now >= *roundStart_ + roundInterval_) roundStart_ = now;  // after a long stall, no burst to catch up
    nextInRound_ = 0;
  }
  // One frame per call at most, so the rate holds even when calls bunch up.
  if (nextInRound_ == frames_.size() || now < *roundStart_ + spacing_ * static_cast<int64_t>(nextInRound_)) {
    return nullptr;
  }
  ++sent_;
  return &frames_[nextInRound_++];
}

}  // namespace ixsentry::quarantine
