// The sensor's observation step over arbitrary frames, under small limits so
// that the input reaches them: the minute never holds more keys or heap than
// allowed, every frame is one outcome, every example is a frame it saw, and
// the minute it hands over is a document that reads back.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "arpnd/minute_observer.h"
#include "fuzz_invariant.h"

namespace {

using ixsentry::fuzzing::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes pick the limits, the rest are frames, each behind
  // one length byte.
  ixsentry::arpnd::ObserverLimits limits;
  limits.keys = 1 + data[0] % 32;
  limits.heapBytes = 512 + size_t{data[1]} * 256;
  ixsentry::arpnd::MinuteObserver observer(limits);
  observer.setOwnMACs({{2, 0, 0, 0, 0, 1}});
  std::vector<std::string> frames;
  uint64_t claimFrames = 0;
  size_t at = 2;
  int64_t second = 1'700'000'040;
  while (at < size) {
    const size_t length = std::min<size_t>(data[at], size - at - 1);
    const std::span<const uint8_t> frame(data + at + 1, length);
    at += 1 + length;
    frames.emplace_back(frame.begin(), frame.end());
    const auto outcome = observer.observe({second++, 0, 0}, frame);
    const ixsentry::arpnd::NeighbourFrame& seen = observer.lastFrame();
    using ixsentry::arpnd::FrameOutcome;
    require(outcome <= FrameOutcome::Malformed, "an outcome outside the list");
    require((outcome == FrameOutcome::Truncated || outcome == FrameOutcome::Malformed) == (*seen.reason != '\0'),
            "a refused frame without a reason, or a reason for a good one");
    if (outcome == FrameOutcome::Arp) {
      require(length >= 14 + 28, "an ARP frame shorter than its message");
      if (seen.arp.senderIP != ixsentry::IPv4Address{}) ++claimFrames;
    }
    if (outcome == FrameOutcome::NeighbourDiscovery) require(length >= 14 + 40 + 8, "an ND frame shorter than ND");
    require(observer.keys() <= limits.keys, "more keys than the limit");
    require(observer.heapBytes() <= limits.heapBytes, "more heap than the budget");
  }
  ixsentry::NeighbourDocument document;
  document.minute = 1'700'000'040;
  observer.takeMinute(document);
  uint64_t arpClaims = 0;
  for (const ixsentry::NeighbourClaim& claim : document.claims) {
    require(claim.count > 0 && claim.examples.size() <= std::min<uint64_t>(3, claim.count),
            "a claim with no count or too many examples");
    if (claim.address.isIPv4) arpClaims += claim.count;
    for (const ixsentry::NeighbourExample& example : claim.examples) {
      require(std::find(frames.begin(), frames.end(), example.data) != frames.end(), "an example it never saw");
    }
  }
  // Every ARP claim is held or dropped; nothing is counted twice.
  require(arpClaims <= claimFrames && claimFrames <= arpClaims + document.dropped, "ARP claims lost or counted twice");
  for (const ixsentry::NeighbourQuery& query : document.queries) {
    require(query.querier != ixsentry::MACAddress{2, 0, 0, 0, 0, 1}, "the sensor's own probe counted as a query");
  }
  const auto back = ixsentry::readNeighbourDocument(ixsentry::writeNeighbourDocument(document));
  require(back.has_value(), "the minute's document does not read back");
  require(back->claims.size() == document.claims.size() && back->dropped == document.dropped,
          "the minute's document reads back otherwise");
  observer.takeMinute(document);
  require(observer.keys() == 0 && document.claims.empty() && document.dropped == 0, "a new minute is not empty");
  return 0;
}
