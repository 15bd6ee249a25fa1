// The labels a record carries in TypeOfBad: a rule's label for a known-bad
// frame, or "unknown" for a sampled frame that no rule reported. The daemon
// writes them, the receiver stores and shows them.
#pragma once

#include <cstddef>
#include <string_view>

namespace ixsentry {

// TypeOfBad of a sampled frame that no rule reported.
inline constexpr const char* unknownLabel = "unknown";

// Rule labels are short words ("OSPF", "DHCPv6 solicit"); anything longer is
// not something the daemon wrote.
inline constexpr size_t longestLabel = 64;

// True for a text the daemon could have written as a rule's label: printable
// ASCII, 1 to longestLabel characters, and not unknownLabel (known-bad
// records never carry it).
inline bool isRuleLabel(std::string_view text) {
  if (text.empty() || text.size() > longestLabel || text == unknownLabel) return false;
  for (char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace ixsentry
