// The command line of ixsentry-quarantine.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/command_line.h"
#include "exchanges/ip_address.h"
#include "quarantine/member.h"

namespace ixsentry::quarantine {

inline constexpr std::chrono::seconds defaultDuration{15 * 60};

struct QuarantineOptions {
  // Input: a live interface for a duration, or a capture file ("-": standard
  // input).
  std::string interface;
  std::chrono::seconds duration = defaultDuration;
  std::string readFile;

  // The member, given directly or through an IX-F member export.
  std::vector<MACAddress> macs;
  std::vector<IPAddress> addresses;
  std::string ixfFile;
  int64_t asn = 0;
  std::optional<uint16_t> taggedVLAN;
  std::vector<IPPrefix> lanPrefixes;  // added to those of the exchange table

  std::string profile = "strict";

  bool probe = false;
  std::vector<IPAddress> probeSources;

  std::string jsonFile;  // "-": standard output
  std::string htmlFile;
  std::string evidenceFile;
  std::string postURL;
};

CommandLine<QuarantineOptions> parseQuarantineOptions(std::span<const char* const> arguments);
const char* quarantineUsage();

}  // namespace ixsentry::quarantine
