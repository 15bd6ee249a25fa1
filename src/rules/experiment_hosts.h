// The hosts that the daemon's probes are addressed to: ICMP and ICMPv6 to
// them is sampled as an experiment packet instead of being judged.
#pragma once

#include "decoder/frame_decoder.h"

namespace ixsentry {

struct ExperimentHosts {
  IPv4Address ipv4{};
  IPv6Address ipv6{};
};

// The experiment hosts the daemon was built with, parsed once from their
// texts. A text that does not parse leaves that address all zeros.
const ExperimentHosts& builtInExperimentHosts();

}  // namespace ixsentry
