// The report of one ixsentry-quarantine run as JSON: the tool writes it (to a
// file, and as the body of POST /quarantine-runs), the receiver reads the
// fields it lists and stores the body whole. Both directions live here, so
// that what the tool writes and what the receiver takes cannot drift apart.
//
// The document, one object:
//   tool       "ixsentry-quarantine"      version  the program's version
//   profile    {"name", "description"}
//   member     {"asn" (null when unknown), "name", "macs", "ipv4", "ipv6",
//               "vlan" (null: untagged), "lan_prefixes"}
//   input      {"kind": "interface" | "file", "name"}
//   start, end RFC 3339 times (the capture's, or its first and last frame's;
//              null for a capture file without frames)
//   frames     frames checked
//   verdict    "pass" | "warn" | "fail"
//   checks     in check order: {"name", "severity" (fail/warn/off),
//               "verdict" (pass/warn/fail/off/not-run), "count",
//               "first", "last" (null when count is 0),
//               "examples": [{"frame", "time", "length", "reason",
//               "summary", "data" (base64 of the captured bytes)}]}
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "wire/bad_packet.h"  // CaptureTime

namespace ixsentry {

// The name the document gives in "tool".
inline constexpr const char* quarantineToolName = "ixsentry-quarantine";

// One example frame of a check, as the document lists it. `data` refers to
// the caller's bytes.
struct QuarantineExample {
  uint64_t frame = 0;  // 1-based position among the frames checked
  CaptureTime time;
  uint32_t length = 0;  // the frame's length on the wire
  std::string_view reason;
  std::string_view summary;
  std::span<const uint8_t> data;  // the captured bytes
};

struct QuarantineCheckOutcome {
  std::string_view name;
  std::string_view severity;  // fail, warn, off
  std::string_view verdict;   // pass, warn, fail, off, not-run
  uint64_t count = 0;
  CaptureTime first;  // written only when count > 0
  CaptureTime last;
  std::vector<QuarantineExample> examples;
};

// Everything the tool writes, its texts already made (MACs, addresses and
// prefixes in their usual notation). The views refer to the caller's data,
// which must outlive the call that writes it.
struct QuarantineRunDocument {
  std::string_view version;
  std::string_view profileName;
  std::string_view profileDescription;
  int64_t asn = 0;  // 0 or less: unknown, written as null
  std::string_view memberName;
  std::vector<std::string> macs;
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
  std::optional<uint16_t> vlan;  // none: untagged
  std::vector<std::string> lanPrefixes;
  std::string_view inputKind;  // "interface" or "file"
  std::string_view inputName;
  std::optional<CaptureTime> start;  // none: a capture file without frames
  std::optional<CaptureTime> end;
  uint64_t frames = 0;
  std::string_view verdict;  // pass, warn, fail
  std::vector<QuarantineCheckOutcome> checks;
};

// The document as JSON, one line ending in a newline. A time that RFC 3339
// cannot hold is written as null.
std::string writeQuarantineRunDocument(const QuarantineRunDocument& document);

// What the receiver lists of a run, read from a posted document.
struct QuarantineRunSummary {
  std::optional<int64_t> asn;  // none when the run named no ASN
  std::string memberName;
  std::string verdict;  // pass, warn or fail
  std::string profile;
  std::string start;  // RFC 3339 as the document gives them; empty for null
  std::string end;
  int64_t frames = 0;
  // The checks that did not pass, "source-mac fail 3, ipv6-source warn 1".
  std::string brokenChecks;
};

// Reads the fields the receiver lists, or fails with a one-line reason for a
// body that is not a quarantine run's document. Members it does not list are
// not looked at, so a newer tool's additions are taken.
Result<QuarantineRunSummary> readQuarantineRunDocument(std::string_view body);

}  // namespace ixsentry
