/*
 * Turns the quarantine enums into fixed words, and a check's word back into its value. The reverse
 * lookup goes through checkName, so both directions share one spelling.
 */
#include "quarantine/check_names.h"

namespace ixsentry::quarantine {

const char* checkName(Check check) {
  switch (check) {
    case Check::VLANTag: return "vlan-tag";
    case Check::SourceMAC: return "source-mac";
    case Check::RouterAdvertisement: return "router-advertisement";
    case Check::ProxyARP: return "proxy-arp";
    case Check::ARPNDAddresses: return "arp-nd-addresses";
    case Check::GratuitousARP: return "gratuitous-arp";
    case Check::IPv6Source: return "ipv6-source";
    case Check::DenyList: return "deny-list";
    case Check::NonUnicast: return "non-unicast";
    case Check::EtherType: return "ethertype";
  }
  // Reached only by a value outside the enumeration. Without a default case, compilers that warn
  // about unhandled enumerators can point out a new one.
  return "?";
}

// The match is exact, case included; "VLAN-Tag" or an empty name gives nothing.
std::optional<Check> checkNamed(std::string_view name) {
  for (Check check : allChecks) {
    if (name == checkName(check)) return check;
  }
  return std::nullopt;
}

const char* severityName(Severity severity) {
  switch (severity) {
    case Severity::Off: return "off";
    case Severity::Warn: return "warn";
    case Severity::Fail: return "fail";
  }
  return "?";
}

const char* verdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::Pass: return "pass";
    case Verdict::Warn: return "warn";
    case Verdict::Fail: return "fail";
    case Verdict::Off: return "off";
    case Verdict::NotRun: return "not-run";
  }
  return "?";
}

}  // namespace ixsentry::quarantine
