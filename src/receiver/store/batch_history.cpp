#include "receiver/store/batch_history.h"

#include <algorithm>

namespace ixsentry::receiver {

namespace {

int64_t floorTo(int64_t value, int64_t step) { return value - ((value % step) + step) % step; }

void add(std::map<HistoryKey, HistoryCount>& counts, HistoryKey key, const ReceivedFrame& frame) {
  const int64_t seen = frame.captured.unixSeconds;
  auto [at, inserted] = counts.try_emplace(std::move(key));
  HistoryCount& count = at->second;
  if (inserted) {
    count.firstSeen = seen;
    count.lastSeen = seen;
  }
  count.frames += 1;
  count.firstSeen = std::min(count.firstSeen, seen);
  count.lastSeen = std::max(count.lastSeen, seen);
  count.memberAsn = frame.memberAsn;
  count.memberName = frame.memberName;
}

}  // namespace

int64_t hourStart(int64_t unixSeconds) { return floorTo(unixSeconds, 3600); }
int64_t dayStart(int64_t unixSeconds) { return floorTo(unixSeconds, 86400); }

std::string incidentSubject(const std::optional<int64_t>& memberAsn, const std::string& sourceMAC) {
  return memberAsn ? "AS" + std::to_string(*memberAsn) : sourceMAC;
}

BatchHistory summarizeBatch(const ReceivedBatch& batch) {
  BatchHistory history;
  for (const ReceivedFrame& frame : batch.frames) {
    const int64_t seen = frame.captured.unixSeconds;
    add(history.hours, {batch.kind, hourStart(seen), frame.exchangeId, frame.sourceMAC, frame.label}, frame);
    add(history.days, {batch.kind, dayStart(seen), frame.exchangeId, frame.sourceMAC, frame.label}, frame);
    if (batch.kind != BatchKind::KnownBad) continue;
    auto [at, inserted] = history.incidents.try_emplace(
        IncidentKey{frame.exchangeId, incidentSubject(frame.memberAsn, frame.sourceMAC), frame.label});
    IncidentReport& report = at->second;
    if (inserted) {
      report.firstSeen = seen;
      report.lastSeen = seen;
    }
    report.memberAsn = frame.memberAsn;
    report.memberName = frame.memberName;
    report.frames += 1;
    report.firstSeen = std::min(report.firstSeen, seen);
    report.lastSeen = std::max(report.lastSeen, seen);
    report.framesByDay[dayStart(seen)] += 1;
    report.sourceMACs.insert(frame.sourceMAC);
  }
  return history;
}

IncidentDecision decideIncident(const std::optional<LatestIncident>& latest, int64_t reportFirstSeen,
                                const IncidentPolicy& policy) {
  IncidentDecision decision;
  if (!latest) return decision;
  std::optional<int64_t> resolved = latest->resolved;
  if (latest->state == IncidentState::Open) {
    if (reportFirstSeen - latest->lastSeen < policy.quietSeconds) {
      decision.then = IncidentDecision::Then::Continue;
      return decision;
    }
    resolved = latest->lastSeen + policy.quietSeconds;
    decision.resolveAt = resolved;
  }
  // A frame captured before the incident resolved (posted late) belongs to
  // it as much as one after it.
  const bool withinReopen = resolved && reportFirstSeen - *resolved <= policy.reopenSeconds;
  decision.then = withinReopen ? IncidentDecision::Then::Reopen : IncidentDecision::Then::OpenNew;
  return decision;
}

}  // namespace ixsentry::receiver
