// What signed-in operators change: acknowledgements and notes on incidents,
// and silences that keep matching incidents from notifying anyone. The store
// writes each in a transaction of its own, with the NOC's webhook rows it
// causes; the caller has checked who the operator is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace ixsentry::receiver {

namespace remark {
// The kinds of remark, which are also the events the NOC's webhooks hear of.
inline constexpr const char* acknowledged = "acknowledged";
inline constexpr const char* note = "note";
}  // namespace remark

// A silence: the incidents it matches (an empty matcher matches any) send
// no notification while starts <= now < ends. Times are Unix seconds.
struct Silence {
  int64_t id = 0;
  std::optional<int64_t> exchangeId;
  std::optional<int64_t> asn;
  std::optional<std::string> sourceMAC;
  std::optional<std::string> label;
  int64_t starts = 0;
  int64_t ends = 0;
  std::string reason;
  std::string author;
  int64_t created = 0;
  // Who ended it before its end, if anyone.
  std::optional<std::string> endedBy;
};

// "active", "pending" (starts later) or "expired" at `now`.
const char* silenceStateAt(const Silence& silence, int64_t now);

// What /metrics shows of the operators' work: open incidents acknowledged
// in their current stretch, and open incidents a silence holds, per
// exchange and label.
struct OperatorTotals {
  struct Count {
    int64_t exchangeId = 0;
    std::string label;
    int64_t count = 0;
  };
  std::vector<Count> acknowledged;
  std::vector<Count> silenced;
};

class IncidentActions {
 public:
  virtual ~IncidentActions() = default;

  // An acknowledgement or note on incident `incidentId` by `author` at
  // `at`, with the NOC's webhook rows for it; false when there is no such
  // incident.
  virtual Result<bool> addRemark(int64_t incidentId, const char* kind, const std::string& author,
                                 const std::string& text, int64_t at) = 0;
  // The new silence's id.
  virtual Result<int64_t> addSilence(const Silence& silence) = 0;
  // Ends silence `id` at `now` (kept, listed as expired); false when there
  // is no such silence or it had ended already.
  virtual Result<bool> endSilence(int64_t id, const std::string& by, int64_t now) = 0;
  // Every silence, those still to end first (by end), then the ended ones,
  // most recently ended first, at most `limit`.
  virtual Result<std::vector<Silence>> silences(int64_t now, int64_t limit) = 0;
  // The silences holding incident `incidentId` at `now`.
  virtual Result<std::vector<Silence>> silencesOf(int64_t incidentId, int64_t now) = 0;
  virtual Result<OperatorTotals> operatorTotals(int64_t now) = 0;
};

}  // namespace ixsentry::receiver
