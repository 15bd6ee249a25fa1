// The exchange's own addresses and MACs as an operator lists them in a file
// (an ARP sponge, route servers, monitoring hosts): one IPv4 or IPv6 address
// or MAC a line, blank lines and lines beginning with "#" left out. They are
// never judged foreign, proxies or dead.
#pragma once

#include <string_view>

#include "common/result.h"
#include "neighbours/judgement.h"

namespace ixsentry::neighbours {

// Adds the file's addresses and MACs to `settings`; the error names the
// first line that is neither, by its number.
Result<void> readOwnList(std::string_view text, JudgementSettings& settings);

}  // namespace ixsentry::neighbours
