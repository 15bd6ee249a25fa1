// What one batch adds to the history and to the incidents, worked out in
// memory before anything is written: a batch of thousands of frames from a
// few senders becomes a few rows to add to, rather than one write per frame.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "receiver/store/received_batch.h"
#include "receiver/store/store.h"

namespace ixsentry::receiver {

// The start of the UTC hour or day that holds `unixSeconds`, also before 1970.
int64_t hourStart(int64_t unixSeconds);
int64_t dayStart(int64_t unixSeconds);
// The start of the UTC calendar month that holds `unixSeconds`, and of the
// month after it.
int64_t monthStart(int64_t unixSeconds);
int64_t nextMonthStart(int64_t unixSeconds);

struct HistoryKey {
  BatchKind kind = BatchKind::KnownBad;
  int64_t start = 0;  // the hour, day or month
  int64_t exchangeId = 0;
  std::string sourceMAC;
  std::string label;
  auto operator<=>(const HistoryKey&) const = default;
};

struct HistoryCount {
  int64_t frames = 0;
  int64_t firstSeen = 0;
  int64_t lastSeen = 0;
  std::optional<int64_t> memberAsn;  // of the batch's last frame of the key
  std::string memberName;
};

// An incident is about a member when the export names one, else about the
// MAC: "AS64500" or "00:11:22:33:44:55".
std::string incidentSubject(const std::optional<int64_t>& memberAsn, const std::string& sourceMAC);

struct IncidentKey {
  int64_t exchangeId = 0;
  std::string subject;
  std::string label;
  auto operator<=>(const IncidentKey&) const = default;
};

// The known-bad frames of one batch for one incident.
struct IncidentReport {
  std::optional<int64_t> memberAsn;
  std::string memberName;
  int64_t frames = 0;
  int64_t firstSeen = 0;
  int64_t lastSeen = 0;
  std::map<int64_t, int64_t> framesByDay;
  std::set<std::string> sourceMACs;
};

struct BatchHistory {
  std::map<HistoryKey, HistoryCount> hours;
  std::map<HistoryKey, HistoryCount> days;
  std::map<HistoryKey, HistoryCount> months;
  std::map<IncidentKey, IncidentReport> incidents;  // known-bad frames only
};

// Frames of a label an exchange's policy allows (from their MAC) count in
// the history but report to no incident.
using AllowedFrames = std::function<bool(int64_t exchangeId, std::string_view sourceMAC, std::string_view label)>;

BatchHistory summarizeBatch(const ReceivedBatch& batch, const AllowedFrames& allowed = nullptr);
// The same for frames of a batch of `kind`.
BatchHistory summarizeFrames(BatchKind kind, std::span<const ReceivedFrame> frames,
                             const AllowedFrames& allowed = nullptr);
// Adds the history of the frames after those of `into` (a batch's next
// chunk): counts add up, and the later frames' member counts.
void addHistory(BatchHistory& into, BatchHistory&& later);

// The newest incident stored for a key, as far as deciding what a report
// does to it.
struct LatestIncident {
  int64_t id = 0;
  IncidentState state = IncidentState::Open;
  int64_t lastSeen = 0;
  std::optional<int64_t> resolved;
};

// What a report does to the key's incidents: the newest one may first have
// to be resolved (it went quiet before the report's first frame, and no
// sweep has noticed yet), then the report continues it, reopens it or opens
// a new one.
struct IncidentDecision {
  std::optional<int64_t> resolveAt;  // resolve the newest at this time first
  enum class Then : uint8_t { Continue, Reopen, OpenNew } then = Then::OpenNew;
};
IncidentDecision decideIncident(const std::optional<LatestIncident>& latest, int64_t reportFirstSeen,
                                const IncidentPolicy& policy);

}  // namespace ixsentry::receiver
