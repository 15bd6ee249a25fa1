// Runs of ixsentry-quarantine as the receiver keeps them: the report a run
// posted, whole, with the fields its page lists taken out of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ixsentry::receiver {

struct QuarantineRun {
  int64_t receivedAt = 0;  // Unix seconds
  std::string sender;
  std::optional<int64_t> asn;  // none when the run named no ASN
  std::string memberName;
  std::string verdict;  // pass, warn or fail
  std::string profile;
  std::string start;  // RFC 3339, as the report gives them
  std::string end;
  int64_t frames = 0;
  // The checks that did not pass, "source-mac fail 3, ipv6-source warn 1".
  std::string brokenChecks;
  std::string report;  // the JSON as posted; empty in listings
};

struct StoredQuarantineRun {
  int64_t id = 0;
  QuarantineRun run;
};

}  // namespace ixsentry::receiver
