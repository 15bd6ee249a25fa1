// The command line of ixsentry-arpnd.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/command_line.h"
#include "exchanges/ip_address.h"
#include "neighbours/judgement.h"

namespace ixsentry::arpnd {

inline constexpr const char* defaultEndpoint = "http://127.0.0.1:9990/neighbours";

struct ArpndOptions {
  // Live: the interfaces (comma-separated; empty: the auto-detected ones).
  std::string interfaces;
  std::string endpoint = defaultEndpoint;
  // Offline: a capture file judged against the member export.
  std::string readFile;
  std::vector<IPPrefix> lanPrefixes;  // for --read: the LAN's prefixes

  std::string ixf;                                                      // the member export, a file or an http(s) URL
  std::string ownFile;                                                  // the exchange's own addresses and MACs
  uint64_t arpStorm = neighbours::defaultARPStormPerMinute;             // ARP frames a minute from one MAC
  uint64_t ndStorm = neighbours::defaultNDStormPerMinute;               // ND frames a minute from one MAC
  uint64_t deadQueryThreshold = neighbours::defaultDeadQueriesPerHour;  // queries an hour of one unassigned address

  bool probe = true;
  std::chrono::seconds probeInterval{5 * 60};
  uint64_t probeRate = 20;  // frames a second
  std::string probeTargetsFile;
};

CommandLine<ArpndOptions> parseArpndOptions(std::span<const char* const> arguments);
const char* arpndUsage();

}  // namespace ixsentry::arpnd
