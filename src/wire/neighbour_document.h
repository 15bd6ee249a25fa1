// One minute of what ixsentry-arpnd saw of address resolution on one
// exchange interface, as JSON: the sensor writes it (the body of
// POST /neighbours), the receiver reads it back into the same values. Both
// directions live here so that the two cannot drift apart.
//
// The document, one object:
//   tool        "ixsentry-arpnd"           version  the program's version
//   exchange    the exchange LAN id        interface  the interface's name
//   own         {"mac", "addresses": [...]}: the sensor's own MAC and
//               addresses on that LAN (its probes come from them)
//   minute      RFC 3339 time of the minute's start (UTC, whole seconds)
//   claims      [{"address", "mac", "kind", "count", "first", "last",
//                 "examples": [{"time", "data" (base64 of the frame)}]}]
//   queries     [{"target", "querier", "count", "first", "last"}]
//   frames      [{"mac", "broadcast", "multicast", "arp", "nd"}]
//   probes      [{"address", "asked", "answered_by": [mac, ...]}]
//   dropped     observations counted only, past the minute's key limit
// Addresses are written in their usual notation (dotted decimal, RFC 5952
// IPv6), MACs as aa:bb:cc:dd:ee:ff, times as RFC 3339.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "decoder/frame_decoder.h"  // MACAddress
#include "exchanges/ip_address.h"
#include "wire/bad_packet.h"  // CaptureTime

namespace ixsentry {

// The name the document gives in "tool".
inline constexpr const char* neighbourSensorName = "ixsentry-arpnd";

// How a MAC came to claim an address. Answers (replies and solicited
// advertisements) are what proxying shows in; the rest are claims a
// router makes of its own accord.
enum class ClaimKind : uint8_t {
  ArpRequestSender,             // the sender fields of an ARP request
  ArpReply,                     // the sender fields of an ARP reply
  GratuitousArp,                // a request or reply announcing its own address
  NeighbourAdvertisement,       // an NA's target with its link-layer option
  NeighbourSolicitationSource,  // an NS's source with its link-layer option
};

// "arp-request", "arp-reply", "gratuitous-arp", "na", "ns-source".
std::string_view claimKindText(ClaimKind kind);

struct NeighbourExample {
  CaptureTime time;
  std::string data;  // the frame's captured bytes
};

struct NeighbourClaim {
  IPAddress address;
  MACAddress mac{};
  ClaimKind kind = ClaimKind::ArpReply;
  uint64_t count = 0;
  CaptureTime first;
  CaptureTime last;
  std::vector<NeighbourExample> examples;  // at most 3
};

struct NeighbourQuery {
  IPAddress target;
  MACAddress querier{};
  uint64_t count = 0;
  CaptureTime first;
  CaptureTime last;
};

struct NeighbourFrameCounts {
  MACAddress mac{};
  uint64_t broadcast = 0;
  uint64_t multicast = 0;
  uint64_t arp = 0;
  uint64_t nd = 0;
};

struct NeighbourProbe {
  IPAddress address;
  CaptureTime asked;
  std::vector<MACAddress> answeredBy;  // empty: nobody answered
};

struct NeighbourDocument {
  std::string version;
  int64_t exchange = 0;
  std::string interfaceName;
  MACAddress ownMAC{};
  std::vector<IPAddress> ownAddresses;
  int64_t minute = 0;  // Unix seconds of the minute's start
  std::vector<NeighbourClaim> claims;
  std::vector<NeighbourQuery> queries;
  std::vector<NeighbourFrameCounts> frames;
  std::vector<NeighbourProbe> probes;
  uint64_t dropped = 0;
};

// The same document without its lists (claims, queries, frames, probes):
// its sensor, exchange, interface, own addresses, minute and dropped count,
// the head that every part of a minute carries.
NeighbourDocument withoutLists(const NeighbourDocument& document);

std::string writeNeighbourDocument(const NeighbourDocument& document);

// Reads a document strictly: every field above present with its type, no
// unknown kind, address or MAC that does not read, counts within 63 bits,
// at most 3 examples per claim. The error names the field that is wrong.
Result<NeighbourDocument> readNeighbourDocument(std::string_view body);

}  // namespace ixsentry
