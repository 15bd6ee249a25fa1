// Checking a frame costs no heap allocation once every check has kept its
// examples: a port that breaks a check on a million frames must not mean a
// million allocations. Links the allocation counter, which replaces operator
// new, so it runs in an executable of its own.
#include <gtest/gtest.h>

#include <vector>

#include "quarantine/port_checker.h"
#include "support/allocation_counter.h"
#include "support/frame_builder.h"

namespace ixsentry::quarantine {
namespace {

using namespace ixsentry::testing;

const MAC memberMAC = mac("02:00:5e:10:00:01");
const MAC peerMAC = mac("02:00:5e:10:00:02");

Bytes arpFrom(const char* senderIP, const char* targetIP = "206.223.115.77") {
  const IPv4 sender = ipv4(senderIP), target = ipv4(targetIP);
  Bytes body = {0, 1, 8, 0, 6, 4, 0, 1};
  detail::append(body, memberMAC);
  detail::append(body, sender);
  detail::append(body, filler(6));
  detail::append(body, target);
  return paddedToMinimum(ethernetFrame(mac("ff:ff:ff:ff:ff:ff"), memberMAC, 0x0806, body));
}

// Frames that break each check in turn, and one that passes them all.
std::vector<Bytes> mixedFrames() {
  const IPv6 member6 = ipv6("2001:504:0:b::78"), peer6 = ipv6("2001:504:0:b::77");
  return {
      filler(13),  // a runt
      vlanTaggedFrame(peerMAC, memberMAC, 100, 0x0800,
                      ipv4Packet(1, ipv4("206.223.115.78"), ipv4("206.223.115.77"), icmpEchoRequest())),
      paddedToMinimum(ethernetFrame(peerMAC, peerMAC, 0x0800,
                                    ipv4Packet(1, ipv4("206.223.115.78"), ipv4("206.223.115.77"), icmpEchoRequest()))),
      ethernetFrame(mac("33:33:00:00:00:01"), memberMAC, 0x86dd,
                    ipv6Packet(58, ipv6("fe80::1"), ipv6("ff02::1"), icmpv6Message(134, 0, filler(12)))),
      arpFrom("192.0.2.70"),
      arpFrom("206.223.115.78"),
      arpFrom("206.223.115.78", "206.223.115.78"),
      ethernetFrame(
          mac("ff:ff:ff:ff:ff:ff"), memberMAC, 0x0800,
          ipv4Packet(17, ipv4("206.223.115.78"), ipv4("206.223.115.255"), udpDatagram(9999, 9999, filler(12)))),
      ethernetFrame(mac("01:00:5e:00:00:fb"), memberMAC, 0x0800,
                    ipv4Packet(17, ipv4("206.223.115.78"), ipv4("224.0.0.251"), udpDatagram(5353, 5353, filler(12)))),
      ethernetFrame(peerMAC, memberMAC, 0x86dd, ipv6Packet(59, ipv6("2001:504:0:b::99"), peer6, filler(8))),
      llcFrame(peerMAC, memberMAC, filler(40)),
      paddedToMinimum(ethernetFrame(peerMAC, memberMAC, 0x88b5, filler(20))),
      ethernetFrame(peerMAC, memberMAC, 0x86dd, ipv6Packet(59, member6, peer6, filler(8))),
  };
}

TEST(QuarantineAllocations, NonePerFrameOnceTheExamplesAreKept) {
  Member member;
  member.macs = {memberMAC};
  member.ipv4 = {ipv4("206.223.115.78")};
  member.ipv6 = {ipv6("2001:504:0:b::78")};
  ASSERT_TRUE(findLANPrefixes(member));
  Result<Profile> strict = loadProfile("strict");
  ASSERT_TRUE(strict);
  PortChecker untagged(*strict, member);
  member.vlan = 100;  // every frame of a tagged port is copied without its tag
  PortChecker tagged(*strict, member);

  const std::vector<Bytes> frames = mixedFrames();
  std::vector<Bytes> taggedFrames;
  for (const Bytes& frame : frames) {
    if (frame.size() < 14) continue;
    Bytes copy(frame.begin(), frame.begin() + 12);
    detail::append(copy, Bytes{0x81, 0x00, 0x00, 100});
    copy.insert(copy.end(), frame.begin() + 12, frame.end());
    taggedFrames.push_back(copy);
  }
  const auto checkAll = [&] {
    for (const Bytes& frame : frames) untagged.add(frame, {});
    for (const Bytes& frame : taggedFrames) tagged.add(frame, {});
  };
  for (size_t round = 0; round < examplesPerCheck; ++round) checkAll();
  // The mix breaks every check but the probe's.
  for (const CheckResult& result : untagged.results()) {
    EXPECT_EQ(result.count > 0, result.check != Check::ProxyARP) << checkName(result.check);
  }

  const uint64_t before = allocationsSoFar();
  checkAll();
  EXPECT_EQ(allocationsSoFar() - before, 0u);
  EXPECT_EQ(untagged.frames(), (examplesPerCheck + 1) * frames.size());
}

}  // namespace
}  // namespace ixsentry::quarantine
