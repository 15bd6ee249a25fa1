// The proxy-ARP probe: which addresses to ask for, and the ARP requests and
// neighbour solicitations that ask, sent at a limited rate. The targets are
// addresses the member does not hold: unassigned ones at the top of the LAN
// prefix, where exchanges rarely assign, and documentation addresses outside
// the LAN that nobody on it may claim.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.h"
#include "quarantine/member.h"
#include "quarantine/port_checker.h"

namespace ixsentry::quarantine {

// Picks the targets for the probe sources given (at most one per family).
// Fails when a source lies outside every LAN prefix of its family.
Result<ProbeTargets> planProbeTargets(const Member& member, const std::vector<IPAddress>& sources);

// One frame that asks for a target: an ARP request (broadcast) or a
// neighbour solicitation (to the target's solicited-node group), from
// `sourceMAC` and `source`.
std::vector<uint8_t> arpRequestFrame(const MACAddress& sourceMAC, const IPv4Address& source, const IPv4Address& target);
std::vector<uint8_t> neighbourSolicitationFrame(const MACAddress& sourceMAC, const IPv6Address& source,
                                                const IPv6Address& target);

// The probe frames in sending order, and when each is due: one frame every
// `spacing`, the whole round repeated every `roundInterval` so that a router
// that answers late or only after its neighbour table warms up is caught.
class ProbeSchedule {
 public:
  ProbeSchedule(std::vector<std::vector<uint8_t>> frames, std::chrono::milliseconds spacing,
                std::chrono::milliseconds roundInterval);

  // The next frame if one is due at `now` (a monotonic reading), else null;
  // the first call starts the first round.
  const std::vector<uint8_t>* due(std::chrono::steady_clock::time_point now);
  uint64_t sent() const { return sent_; }

 private:
  std::vector<std::vector<uint8_t>> frames_;
  std::chrono::milliseconds spacing_;
  std::chrono::milliseconds roundInterval_;
  std::optional<std::chrono::steady_clock::time_point> roundStart_;
  size_t nextInRound_ = 0;
  uint64_t sent_ = 0;
};

}  // namespace ixsentry::quarantine
