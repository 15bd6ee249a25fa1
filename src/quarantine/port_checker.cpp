/*
 * Judges a port's frames one by one against the member's data and the profile, and keeps a count,
 * times and a few examples for each check. Every frame goes through add, which asks firstBroken
 * for the first check it breaks and books it there alone. The verdicts are not stored: results
 * derives them from counts and severities, and verdict condenses them into one. The decoder, the
 * buffer for untagged frames and the label list are shared working state overwritten from frame to
 * frame, so a checker can judge only one frame at a time.
 */
#include "quarantine/port_checker.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "decoder/mac_text.h"
#include "quarantine/frame_facts.h"
#include "rules/rule_table.h"

namespace ixsentry::quarantine {
namespace {

constexpr MACAddress broadcastMAC = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr uint8_t icmpRouterSolicitation = 133;
constexpr uint8_t icmpRouterAdvertisement = 134;
constexpr uint8_t icmpNeighbourSolicitation = 135;
constexpr uint8_t icmpNeighbourAdvertisement = 136;

bool isMLD(uint8_t type) { return type == 130 || type == 131 || type == 132 || type == 143; }

std::string ipv4Text(const IPv4Address& a) { return IPAddress::fromIPv4(a).text(); }

std::string ipv6Text(const IPv6Address& a) {
  IPAddress address;
  address.bytes = a;
  return address.text();
}

// The two halves or-ed together are zero only when all 16 bytes are. Copying them out avoids
// reading the byte array through a pointer that may be misaligned.
bool isUnspecified(const IPv6Address& a) {
  uint64_t halves[2];
  std::memcpy(halves, a.data(), sizeof halves);
  return (halves[0] | halves[1]) == 0;
}
// Only the top ten bits count: after 0xfe, a second byte from 0x80 to 0xbf is link-local, and one
// from 0xc0 to 0xff is site-local.
bool isLinkLocal(const IPv6Address& a) { return a[0] == 0xfe && (a[1] & 0xc0) == 0x80; }
bool isSiteLocal(const IPv6Address& a) { return a[0] == 0xfe && (a[1] & 0xc0) == 0xc0; }
// An interface identifier made from a MAC (modified EUI-64) has ff:fe in
// its middle.
bool isEUI64(const IPv6Address& a) { return a[11] == 0xff && a[12] == 0xfe; }

// Six MAC bytes as one number to compare: cheaper than comparing the
// bytes, for a check asked on nearly every frame.
uint64_t macKey(const uint8_t* mac) {
  // The two bytes the copy does not reach must be zero for equal MACs to give equal keys. The
  // number depends on the host's byte order, so it is good only for comparing with other keys made
  // here.
  uint64_t key = 0;
  std::memcpy(&key, mac, 6);
  return key;
}

bool listed(const DecodedLayers& layers, LayerKind kind) {
  return std::find(layers.begin(), layers.end(), kind) != layers.end();
}

template <typename T>
bool contains(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string hex16(uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", value);
  return text;
}

// The target address of a neighbour solicitation or advertisement.
std::optional<IPv6Address> neighbourTarget(const ICMPv6Layer& icmpv6) {
  // A message cut short of the 16 address bytes has no target, which firstBroken treats as a
  // broken ARPNDAddresses check.
  if (icmpv6.Payload.size() < 16) return std::nullopt;
  IPv6Address target;
  std::copy_n(icmpv6.Payload.begin(), 16, target.begin());
  return target;
}

}  // namespace

PortChecker::PortChecker(Profile profile, Member member, std::optional<ProbeTargets> probe)
    : profile_(std::move(profile)),
      member_(std::move(member)),
      probe_(std::move(probe)),
      experimentHosts_(builtInExperimentHosts()) {
  for (Check check : allChecks) {
    // Both arrays are indexed by the enumerator's value, so the checks must stay numbered from 0
    // without gaps and checkCount must match them.
    CheckResult& result = results_[static_cast<size_t>(check)];
    result.check = check;
    result.severity = profile_.severity(check);
    applies_[static_cast<size_t>(check)] = result.severity != Severity::Off;
  }
  // The keys are computed once; a later change to the member's MACs would have to renew them.
  for (const MACAddress& mac : member_.macs) macKeys_.push_back(macKey(mac.data()));
  labels_.reserve(8);
}

// Reads bytes 6 to 11, so the caller must have ruled out shorter frames first, as firstBroken
// does. A member without MACs owns no source.
bool PortChecker::ownsSourceMAC(std::span<const uint8_t> frame) const {
  const uint64_t source = macKey(frame.data() + 6);
  for (uint64_t key : macKeys_) {
    if (key == source) return true;
  }
  return false;
}

// Judges whatever decoder_ decoded last, so the frame must have been decoded before. The matching
// labels stay in labels_, where firstBroken picks them up for its reason; clearing comes first so
// that an early return leaves none from an earlier frame.
bool PortChecker::denyListed() {
  labels_.clear();
  // As the daemon judges a frame: not at all when it failed to decode or
  // decoded to nothing.
  if (decoder_.decodedLayers().empty()) return false;
  std::vector<Label>& labels = labels_;
  auto collect = [&labels](Label label) { labels.push_back(label); };
  matchRules(decoder_, experimentHosts_, collect);
  return !labels_.empty();
}

// Runs the checks in order, specific causes ahead of general ones, and returns at the first one
// broken. The texts are passed as lambdas so that building them can wait until a reason is wanted.
// add calls this twice for a frame it keeps and needs the same answer both times, so no test here
// may depend on earlier frames.
std::optional<Check> PortChecker::firstBroken(std::span<const uint8_t> frame, std::string* reason) {
  // Everything below reads the two MACs and the type at bytes 0 to 13 without further length
  // tests.
  if (frame.size() < 14) {
    return found(Check::EtherType, reason,
                 [&] { return std::string("runt frame of " + std::to_string(frame.size()) + " bytes"); });
  }
  const VLANTags tags = readVLANTags(frame);

  // On a port tagged for VLAN 100, only a single tag with id 100 gets through: no tag, an outer id
  // of 200, or a second tag inside 100 each break the check. On an untagged port even a tag with
  // id 0 does.
  if (applies(Check::VLANTag)) {
    if (!member_.vlan && tags.count > 0) {
      return found(Check::VLANTag, reason, [&] {
        return std::string("tagged VLAN " + std::to_string(tags.outerVLAN) + " on an untagged port");
      });
    }
    if (member_.vlan && tags.count == 0) {
      return found(Check::VLANTag, reason,
                   [&] { return std::string("untagged on a port tagged for VLAN " + std::to_string(*member_.vlan)); });
    }
    if (member_.vlan && tags.outerVLAN != *member_.vlan) {
      return found(Check::VLANTag, reason, [&] {
        return std::string("VLAN " + std::to_string(tags.outerVLAN) + " instead of " + std::to_string(*member_.vlan));
      });
    }
    if (member_.vlan && tags.count > 1) {
      return found(Check::VLANTag, reason, [&] { return std::string("more than one tag"); });
    }
  }

  // The MACs come before any tag, so the tagged frame answers for them.
  if (applies(Check::SourceMAC) && !ownsSourceMAC(frame)) {
    return found(Check::SourceMAC, reason, [&] {
      MACAddress src;
      std::copy_n(frame.begin() + 6, 6, src.begin());
      return std::string("source MAC " + macText(src) + " is not the member's");
    });
  }

  // Still at least 14 bytes long, because readVLANTags counts a tag only when the type behind it
  // is present too: an 18-byte frame with one tag leaves exactly 14.
  const std::span<const uint8_t> bytes = withoutTags(frame, tags, untagged_);
  MACAddress dst;
  std::copy_n(bytes.begin(), 6, dst.begin());
  const uint16_t typeOrLength = static_cast<uint16_t>(bytes[12] << 8 | bytes[13]);
  // Below 0x0600 the field is an IEEE 802.3 length, not a type: 0x0026 means 38 bytes of data
  // follow.
  const bool llc = typeOrLength < 0x0600;
  const bool arpFrame = typeOrLength == etherTypeARP;
  const std::optional<ARPMessage> arp = arpFrame ? readARP(bytes.subspan(14)) : std::nullopt;

  const DecodeOutcome outcome = decoder_.decode(bytes);
  // One pass over the layers replaces a search for each kind asked about below. LayerKind's values
  // must stay below the number of bits in the mask.
  unsigned kinds = 0;  // the layer kinds decoded, one bit each
  for (LayerKind kind : decoder_.decodedLayers()) kinds |= 1u << static_cast<unsigned>(kind);
  const bool hasIPv6 = (kinds & 1u << static_cast<unsigned>(LayerKind::IPv6)) != 0;
  const bool hasICMPv6 = (kinds & 1u << static_cast<unsigned>(LayerKind::ICMPv6)) != 0;
  // The type is the upper byte and the code the lower: 0x8600 gives 134, a router advertisement.
  // The 0 used without ICMPv6 equals none of the types tested.
  const uint8_t icmpType = hasICMPv6 ? static_cast<uint8_t>(decoder_.icmpv6().TypeCode >> 8) : 0;
  // Bound whether or not the frame has an IPv6 layer, so its fields may be used only behind
  // hasIPv6 or hasICMPv6.
  const IPv6Layer& ipv6 = decoder_.ipv6();

  if (applies(Check::RouterAdvertisement) && hasICMPv6 &&
      (icmpType == icmpRouterAdvertisement || icmpType == icmpRouterSolicitation)) {
    return found(Check::RouterAdvertisement, reason, [&] {
      return std::string(icmpType == icmpRouterAdvertisement ? "router advertisement" : "router solicitation");
    });
  }

  const bool neighbourDiscovery =
      hasICMPv6 && (icmpType == icmpNeighbourSolicitation || icmpType == icmpNeighbourAdvertisement);
  std::optional<IPv6Address> ndTarget;
  if (neighbourDiscovery) ndTarget = neighbourTarget(decoder_.icmpv6());

  // Comes ahead of the address check, which an answer for an address the member does not own would
  // break as well; this way it counts under the more telling cause. Without probe targets there is
  // nothing to compare with.
  if (probe_ && applies(Check::ProxyARP)) {
    if (arp && arp->operation == 2 && contains(probe_->ipv4, arp->senderIP)) {
      return found(Check::ProxyARP, reason,
                   [&] { return std::string("ARP reply for probed address " + ipv4Text(arp->senderIP)); });
    }
    if (ndTarget && icmpType == icmpNeighbourAdvertisement && contains(probe_->ipv6, *ndTarget)) {
      return found(Check::ProxyARP, reason,
                   [&] { return std::string("neighbour advertisement for probed address " + ipv6Text(*ndTarget)); });
    }
  }

  if (applies(Check::ARPNDAddresses)) {
    if (arpFrame && !arp) {
      return found(Check::ARPNDAddresses, reason, [&] { return std::string("not an Ethernet/IPv4 ARP message"); });
    }
    if (arp) {
      // A request with an all-zero sender asks whether an address is free before taking it. The
      // sender has no address to be judged by yet, so the target must be the member's instead.
      const bool probeForDAD = arp->senderIP == IPv4Address{} && arp->operation == 1;
      if (probeForDAD && !member_.ownsIPv4(arp->targetIP)) {
        return found(Check::ARPNDAddresses, reason,
                     [&] { return std::string("ARP probe for " + ipv4Text(arp->targetIP) + ", not the member's"); });
      }
      if (arp->operation != 1 && arp->operation != 2) {
        return found(Check::ARPNDAddresses, reason,
                     [&] { return std::string("ARP operation " + std::to_string(arp->operation)); });
      }
      if (!probeForDAD && !member_.ownsIPv4(arp->senderIP)) {
        return found(Check::ARPNDAddresses, reason,
                     [&] { return std::string("ARP from " + ipv4Text(arp->senderIP) + ", not the member's address"); });
      }
      // Only requests are held to the LAN here; the target of a reply is not tested. An address
      // probe is a request, so its target has to lie inside too.
      if (arp->operation == 1 && !member_.inLAN(arp->targetIP)) {
        return found(Check::ARPNDAddresses, reason,
                     [&] { return std::string("ARP for " + ipv4Text(arp->targetIP) + ", outside the LAN"); });
      }
    }
    if (neighbourDiscovery) {
      if (!ndTarget) {
        return found(Check::ARPNDAddresses, reason,
                     [&] { return std::string("neighbour discovery without a target address"); });
      }
      // Any link-local address passes as the member's own: every IPv6 interface has one, and the
      // member's list need not name it.
      const bool ownTarget = member_.ownsIPv6(*ndTarget) || isLinkLocal(*ndTarget);
      const bool ownSource = member_.ownsIPv6(ipv6.SrcIP) || isLinkLocal(ipv6.SrcIP);
      // Tested before ownSource, because the unspecified address would fail that test although it
      // is the proper source for this message.
      if (icmpType == icmpNeighbourSolicitation && isUnspecified(ipv6.SrcIP)) {
        // Duplicate address detection of an address the member is taking up.
        if (!ownTarget) {
          return found(Check::ARPNDAddresses, reason, [&] {
            return std::string("duplicate address detection for " + ipv6Text(*ndTarget) + ", not the member's");
          });
        }
      } else if (!ownSource) {
        return found(Check::ARPNDAddresses, reason, [&] {
          return std::string("neighbour discovery from " + ipv6Text(ipv6.SrcIP) + ", not the member's address");
        });
      } else if (icmpType == icmpNeighbourSolicitation && !member_.inLAN(*ndTarget)) {
        return found(Check::ARPNDAddresses, reason,
                     [&] { return std::string("solicits " + ipv6Text(*ndTarget) + ", outside the LAN"); });
      } else if (icmpType == icmpNeighbourAdvertisement && !ownTarget) {
        return found(Check::ARPNDAddresses, reason,
                     [&] { return std::string("advertises " + ipv6Text(*ndTarget) + ", not the member's"); });
      }
    }
  }

  if (applies(Check::GratuitousARP) && arp) {
    // An announcement of the member's own address passes the address check above, so it has to be
    // caught here. Requests and replies count alike.
    if (arp->senderIP == arp->targetIP) {
      return found(Check::GratuitousARP, reason, [&] { return std::string("announces " + ipv4Text(arp->senderIP)); });
    }
    if (arp->operation == 2 && dst == broadcastMAC) {
      return found(Check::GratuitousARP, reason,
                   [&] { return std::string("broadcast ARP reply for " + ipv4Text(arp->senderIP)); });
    }
  }

  if (applies(Check::IPv6Source) && hasIPv6) {
    const IPv6Address& source = ipv6.SrcIP;
    // A global source outside the LAN is let through, since a router forwards packets from other
    // networks. Only a site-local source, or a LAN address the member does not own, breaks the
    // check.
    if (!isUnspecified(source) && !isLinkLocal(source) && !member_.ownsIPv6(source)) {
      if (isSiteLocal(source)) {
        return found(Check::IPv6Source, reason, [&] { return std::string("site-local source " + ipv6Text(source)); });
      }
      if (member_.inLAN(source)) {
        return found(Check::IPv6Source, reason, [&] {
          return std::string((isEUI64(source) ? "autoconfigured (EUI-64) source " : "source ") + ipv6Text(source) +
                             (isEUI64(source) ? "" : ", not the member's address"));
        });
      }
    }
  }

  // denyListed runs last of the three conditions, so the rules are matched only when the check is
  // on and the frame decoded without error.
  if (applies(Check::DenyList) && outcome != DecodeOutcome::Error && denyListed()) {
    return found(Check::DenyList, reason, [&] {
      std::string labels;
      for (Label id : labels_) {
        const char* label = labelText(id);
        if (labels.find(label) != std::string::npos) continue;
        if (!labels.empty()) labels += ", ";
        labels += label;
      }
      return labels;
    });
  }

  // The lowest bit of the first byte marks a group address. Broadcast has it set too and is told
  // apart first, as its one exception is ARP.
  if (applies(Check::NonUnicast) && (dst[0] & 1) != 0) {
    if (dst == broadcastMAC) {
      if (!(arpFrame && profile_.broadcastARP)) {
        return found(Check::NonUnicast, reason, [&] { return std::string("broadcast"); });
      }
    } else {
      const bool mld = hasICMPv6 && isMLD(icmpType);
      // Each exception needs both the message kind and the profile's permission: a neighbour
      // solicitation sent to a multicast MAC passes with multicastNeighbourDiscovery on, whatever
      // the setting for listener discovery.
      if (!(neighbourDiscovery && profile_.multicastNeighbourDiscovery) &&
          !(mld && profile_.multicastListenerDiscovery)) {
        return found(Check::NonUnicast, reason, [&] { return std::string("multicast to " + macText(dst)); });
      }
    }
  }

  if (applies(Check::EtherType)) {
    // A length must not be looked up among the ethertypes, so these frames are dealt with first.
    if (llc) return found(Check::EtherType, reason, [&] { return std::string("IEEE 802.3 frame with LLC"); });
    if (!contains(profile_.etherTypes, typeOrLength)) {
      return found(Check::EtherType, reason, [&] { return std::string("ethertype " + hex16(typeOrLength)); });
    }
  }
  return std::nullopt;
}

std::optional<Check> PortChecker::add(std::span<const uint8_t> frame, const CaptureInfo& info) {
  // Counts intact frames too, so the number stored with an example is the frame's position among
  // all those added, starting at 1.
  ++frames_;
  if (frames_ == 1) firstFrame_ = info.Timestamp;
  lastFrame_ = info.Timestamp;
  // Judged without words first: a broken port breaks a check on nearly
  // every frame, and only the frames kept as examples need their reason.
  const std::optional<Check> broken = firstBroken(frame, nullptr);
  if (!broken) return std::nullopt;
  CheckResult& result = results_[static_cast<size_t>(*broken)];
  // First and last follow the order of the calls; the timestamps themselves are not compared.
  if (result.count == 0) result.first = info.Timestamp;
  result.last = info.Timestamp;
  ++result.count;
  // An example copies the frame's bytes, because a live source keeps them valid only until its
  // next read. The cap bounds the memory used on a port that breaks a check with nearly every
  // frame.
  if (result.examples.size() < examplesPerCheck) {
    std::string reason;
    (void)firstBroken(frame, &reason);  // the same check again, with words
    result.examples.push_back({frames_, info, {frame.begin(), frame.end()}, std::move(reason), describeFrame(frame)});
  }
  return broken;
}

// Fills in the verdicts on a copy, so it can be asked at any time without disturbing the counting.
// The order of the cases matters: a check turned off stays off whatever it counted, and an
// unprobed ProxyARP must not read as a pass just because its count is 0.
std::array<CheckResult, checkCount> PortChecker::results() const {
  std::array<CheckResult, checkCount> out = results_;
  for (CheckResult& result : out) {
    if (result.severity == Severity::Off) {
      result.verdict = Verdict::Off;
    } else if (result.check == Check::ProxyARP && !probe_) {
      result.verdict = Verdict::NotRun;
    } else if (result.count == 0) {
      result.verdict = Verdict::Pass;
    } else {
      // Off was dealt with above, so the severity is Warn or Fail here, and a single broken frame
      // is enough.
      result.verdict = result.severity == Severity::Fail ? Verdict::Fail : Verdict::Warn;
    }
  }
  return out;
}

// The worst outcome wins: one Fail settles it at once, while a Warn is only noted because a later
// check may still fail. Off and NotRun change nothing, so a run with every check off passes.
Verdict PortChecker::verdict() const {
  Verdict overall = Verdict::Pass;
  for (const CheckResult& result : results()) {
    if (result.verdict == Verdict::Fail) return Verdict::Fail;
    if (result.verdict == Verdict::Warn) overall = Verdict::Warn;
  }
  return overall;
}

// Describes a frame in one line, with its own decoder and buffer so that no checker's state is
// touched. The text grows layer by layer: a UDP packet on VLAN 100 gives both MACs, "VLAN 100",
// the IPv4 addresses with "protocol 17", then the ports.
std::string describeFrame(std::span<const uint8_t> frame) {
  if (frame.size() < 14) return "runt frame of " + std::to_string(frame.size()) + " bytes";
  std::vector<uint8_t> scratch;
  const VLANTags tags = readVLANTags(frame);
  const std::span<const uint8_t> bytes = withoutTags(frame, tags, scratch);
  MACAddress dst, src;
  std::copy_n(bytes.begin(), 6, dst.begin());
  std::copy_n(bytes.begin() + 6, 6, src.begin());
  std::string text = macText(src) + " > " + macText(dst);
  if (tags.count > 0) text += ", VLAN " + std::to_string(tags.outerVLAN);
  const uint16_t type = static_cast<uint16_t>(bytes[12] << 8 | bytes[13]);
  if (type < 0x0600) return text + ", 802.3 LLC";
  if (type == etherTypeARP) {
    const std::optional<ARPMessage> arp = readARP(bytes.subspan(14));
    if (!arp) return text + ", ARP (malformed)";
    if (arp->operation == 1) {
      return text + ", ARP who-has " + ipv4Text(arp->targetIP) + " tell " + ipv4Text(arp->senderIP);
    }
    if (arp->operation == 2)
      return text + ", ARP reply " + ipv4Text(arp->senderIP) + " is-at " + macText(arp->senderMAC);
    return text + ", ARP operation " + std::to_string(arp->operation);
  }
  FrameDecoder decoder;
  decoder.decode(bytes);
  const DecodedLayers& layers = decoder.decodedLayers();
  if (listed(layers, LayerKind::IPv4)) {
    text += ", IPv4 " + ipv4Text(decoder.ipv4().SrcIP) + " > " + ipv4Text(decoder.ipv4().DstIP) + " protocol " +
            std::to_string(decoder.ipv4().Protocol);
  } else if (listed(layers, LayerKind::IPv6)) {
    text += ", IPv6 " + ipv6Text(decoder.ipv6().SrcIP) + " > " + ipv6Text(decoder.ipv6().DstIP);
    if (listed(layers, LayerKind::ICMPv6)) {
      text += " ICMPv6 type " + std::to_string(decoder.icmpv6().TypeCode >> 8);
    } else {
      text += " next header " + std::to_string(decoder.ipv6().NextHeader);
    }
  } else {
    // An IPv4 or IPv6 frame whose IP layer did not decode ends up here too and shows its bare
    // type, such as 0x0800.
    text += ", ethertype " + hex16(type);
  }
  if (listed(layers, LayerKind::UDP)) {
    text += " UDP " + std::to_string(decoder.udp().SrcPort) + " > " + std::to_string(decoder.udp().DstPort);
  } else if (listed(layers, LayerKind::TCP)) {
    text += " TCP " + std::to_string(decoder.tcp().SrcPort) + " > " + std::to_string(decoder.tcp().DstPort);
  }
  return text;
}

}  // namespace ixsentry::quarantine
