// The small text files ixsentry-arpnd reads: the exchange's own addresses and
// MACs (--own) and the unassigned addresses its probes ask for
// (--probe-targets). One entry a line; blank lines and everything from '#'
// on are skipped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "decoder/frame_decoder.h"  // MACAddress
#include "exchanges/ip_address.h"

namespace ixsentry::arpnd {

struct OwnEntries {
  std::vector<IPAddress> addresses;
  std::vector<MACAddress> macs;
};

// Addresses and MACs in any mix. The error names the line.
Result<OwnEntries> readOwnEntries(std::string_view text);
// Addresses only.
Result<std::vector<IPAddress>> readAddressList(std::string_view text);

// The whole of a file, or an error naming it.
Result<std::string> readWholeFile(const std::string& path);

}  // namespace ixsentry::arpnd
