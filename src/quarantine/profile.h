// An exchange's rules for a port in quarantine: which ethertypes, broadcasts
// and multicasts it allows, and what each check does when broken. Profiles
// are data files: the ones shipped are compiled in and named on the command
// line; an exchange with rules of its own writes a file in the same form.
//
// The form, one setting per line, `#` to the end of a line is a comment:
//
//   description  Free text for the report
//   ethertypes   0x0800 0x0806 0x86dd
//   broadcast    arp                         (or nothing: none allowed)
//   multicast    neighbour-discovery mld     (any of the two, or nothing)
//   check        gratuitous-arp warn         (fail, warn or off)
//
// Checks not named keep their defaults: fail, except gratuitous-arp and
// ipv6-source, which warn.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "quarantine/check_names.h"

namespace ixsentry::quarantine {

struct Profile {
  std::string name;
  std::string description;
  std::vector<uint16_t> etherTypes;
  bool broadcastARP = false;
  bool multicastNeighbourDiscovery = false;
  bool multicastListenerDiscovery = false;
  std::array<Severity, checkCount> severities{};

  Severity severity(Check check) const { return severities[static_cast<size_t>(check)]; }
};

// Reads a profile's text; `name` goes into the profile and into messages.
Result<Profile> parseProfile(std::string_view name, std::string_view text);

// The names of the profiles compiled in: "strict", "strict-mld".
std::vector<std::string> builtInProfileNames();

// A compiled-in profile by name, or else the profile file at that path.
Result<Profile> loadProfile(const std::string& nameOrPath);

}  // namespace ixsentry::quarantine
