// The labels a record carries in TypeOfBad: a rule's label for a known-bad
// frame, or "unknown" for a sampled frame that no rule reported. The daemon
// writes them, the receiver stores and shows them.
//
// Inside the daemon a label is one byte, its place in the table below: the
// rule walk names it, records carry it, the minute's batch stores it and the
// storm limits count by it; only the JSON writer turns it into text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ixsentry {

// Every label the daemon writes, in the order of labelTable.
enum class Label : uint8_t {
  Unknown,
  ESIS,
  ISIS,
  STP,
  PPOE,
  LLDP,
  IEEE8021Q,
  RoMON,
  DECMOP,
  CDP,
  OSPF,
  PIM,
  VRRP,
  OSPFv3,
  RA,
  MikroTikMACTelnet,
  DHCPv4,
  DHCPv6,
  LDP,
  BroadcastNTP,
  NetBIOS,
  MikroTikDiscovery,
  MDNS,
  LLMNR,
  SSDP,
  DNSBroadcast,
};

// The texts, exactly as they go on the wire, indexed by Label.
inline constexpr std::array<const char*, 26> labelTable = {
    "unknown",     "ES-IS",
    "IS-IS",       "STP",
    "PPOE",        "LLDP",
    "IEEE 802.1Q", "RoMON",
    "DEC-MOP",     "CDP",
    "OSPF",        "PIM",
    "VRRP",        "OSPFv3",
    "RA",          "MikroTik MAC-Telnet",
    "DHCPv4",      "DHCPv6",
    "LDP",         "Broadcast NTP",
    "NetBIOS",     "MikroTik Discovery",
    "MDNS",        "LLMNR",
    "SSDP",        "DNS-Broadcast",
};
inline constexpr size_t labelCount = labelTable.size();
static_assert(static_cast<size_t>(Label::DNSBroadcast) + 1 == labelCount, "a Label without its text");

// TypeOfBad of a sampled frame that no rule reported.
inline constexpr const char* unknownLabel = labelTable[static_cast<size_t>(Label::Unknown)];

// True for a byte that could be a valid Label (the table has a text for it).
constexpr bool isLabel(uint8_t index) { return index < labelCount; }

// The wire text of `label`; a string literal, so it outlives every caller.
constexpr const char* labelText(Label label) { return labelTable[static_cast<size_t>(label)]; }

// The length of labelText(label), counted once at compile time.
inline constexpr std::array<uint8_t, labelCount> labelLengths = [] {
  std::array<uint8_t, labelCount> lengths{};
  for (size_t i = 0; i < labelCount; ++i) lengths[i] = static_cast<uint8_t>(std::string_view(labelTable[i]).size());
  return lengths;
}();
constexpr size_t labelLength(Label label) { return labelLengths[static_cast<size_t>(label)]; }

// The Label whose text is `text`, or none for a text the daemon never writes.
constexpr std::optional<Label> labelOf(std::string_view text) {
  for (size_t i = 0; i < labelCount; ++i) {
    if (text == labelTable[i]) return static_cast<Label>(i);
  }
  return std::nullopt;
}

// The JSON writer puts a table text between quotes as it is: none of them
// holds a character the JSON form would escape.
constexpr bool needsNoEscaping(std::string_view text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
  }
  return true;
}
static_assert([] {
  for (const char* text : labelTable) {
    if (!needsNoEscaping(text)) return false;
  }
  return true;
}());

// Rule labels are short words ("OSPF", "DHCPv6 solicit"); anything longer is
// not something the daemon wrote.
inline constexpr size_t longestLabel = 64;

// True for a text the daemon could have written as a rule's label: printable
// ASCII, 1 to longestLabel characters, and not unknownLabel (known-bad
// records never carry it). The receiver's reader checks the text by this, not
// by the table above.
inline bool isRuleLabel(std::string_view text) {
  if (text.empty() || text.size() > longestLabel || text == unknownLabel) return false;
  for (char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace ixsentry
