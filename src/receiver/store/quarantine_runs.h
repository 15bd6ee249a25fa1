// Runs of ixsentry-quarantine as the receiver keeps them: the report a run
// posted, whole, with the fields its page lists taken out of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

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

// Stored one row per report; listed the newest first, of one member or of
// all, without their reports.
class QuarantineRunStore {
 public:
  virtual ~QuarantineRunStore() = default;

  virtual Result<void> storeQuarantineRun(const QuarantineRun& run) = 0;
  virtual Result<std::vector<StoredQuarantineRun>> quarantineRuns(std::optional<int64_t> asn, int64_t limit) = 0;
};

}  // namespace ixsentry::receiver
