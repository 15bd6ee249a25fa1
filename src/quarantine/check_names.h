// The checks of a quarantine run, in the order a frame is tested against
// them: a frame counts under the first check it breaks only, so the order
// goes from the most specific cause to the most general one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ixsentry::quarantine {

enum class Check : uint8_t {
  VLANTag,              // a tag on an untagged port, or the wrong tag
  SourceMAC,            // a source MAC that is not the member's
  RouterAdvertisement,  // router advertisements and solicitations
  ProxyARP,             // an answer for an address the member does not hold
  ARPNDAddresses,       // ARP and ND only from its own addresses, for the LAN
  GratuitousARP,        // announcements nobody asked for
  IPv6Source,           // autoconfigured, privacy or site-local sources
  DenyList,             // what the daemon's rule table reports
  NonUnicast,           // broadcast and multicast beyond what is allowed
  EtherType,            // ethertypes beyond the profile's; no LLC/SNAP
};
inline constexpr size_t checkCount = 10;

inline constexpr std::array<Check, checkCount> allChecks = {
    Check::VLANTag,        Check::SourceMAC,     Check::RouterAdvertisement, Check::ProxyARP,
    Check::ARPNDAddresses, Check::GratuitousARP, Check::IPv6Source,          Check::DenyList,
    Check::NonUnicast,     Check::EtherType};

// "vlan-tag", "source-mac", ... as the report names them.
const char* checkName(Check check);
std::optional<Check> checkNamed(std::string_view name);

// What a broken check does to the verdict.
enum class Severity : uint8_t { Off, Warn, Fail };
const char* severityName(Severity severity);  // "off", "warn", "fail"

// The outcome of a check, and of the whole run.
enum class Verdict : uint8_t { Pass, Warn, Fail, Off, NotRun };
const char* verdictName(Verdict verdict);  // "pass", "warn", "fail", "off", "not-run"

}  // namespace ixsentry::quarantine
