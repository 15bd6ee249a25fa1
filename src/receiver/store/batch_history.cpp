/*
 * Sums frames up by hour, day and month and, for known-bad frames, into incident reports, then
 * decides what a report does to the subject's latest incident. Frames are first grouped by hour,
 * exchange, MAC and label; the larger periods and the incidents are built from those groups.
 * Summaries can be added together, the later one's member attribution replacing the earlier's, so
 * they must be added in the order they arrived. Periods are cut in plain Unix time (UTC) and
 * identified by their start. Nothing here touches the database or a clock.
 */
#include "receiver/store/batch_history.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace ixsentry::receiver {

namespace {

// Rounds down for negative values too, where C++'s remainder is negative: floorTo(-1, 3600) has
// remainder -1, made 3599, and gives -3600 rather than 0.
int64_t floorTo(int64_t value, int64_t step) { return value - ((value % step) + step) % step; }

}  // namespace

int64_t hourStart(int64_t unixSeconds) { return floorTo(unixSeconds, 3600); }
int64_t dayStart(int64_t unixSeconds) { return floorTo(unixSeconds, 86400); }

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back: eras of
// 400 years, each of 146,097 days, starting on 1 March so that the leap day
// ends a year.
int64_t daysFromCivil(int64_t year, int64_t month, int64_t day) {
  // January and February count as months 10 and 11 of the year before: 1970-01-01 becomes year
  // 1969, day 306 of a year starting in March, and the result is 0.
  year -= month <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 first to land in the era
  // below.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

struct YearMonth {
  int64_t year;
  int64_t month;  // 1 to 12
};

YearMonth civilMonth(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  // Takes the leap days out before dividing. Day 1460, the 29 February that ends the fourth year,
  // gives (1460 - 1) / 365 = 3; without the correction it would spill into year 4.
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
  const int64_t month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
  return {yearOfEra + era * 400 + (month <= 2), month};
}

}  // namespace

int64_t monthStart(int64_t unixSeconds) {
  const YearMonth at = civilMonth(dayStart(unixSeconds) / 86400);
  return daysFromCivil(at.year, at.month, 1) * 86400;
}

int64_t nextMonthStart(int64_t unixSeconds) {
  const YearMonth at = civilMonth(dayStart(unixSeconds) / 86400);
  return at.month == 12 ? daysFromCivil(at.year + 1, 1, 1) * 86400 : daysFromCivil(at.year, at.month + 1, 1) * 86400;
}

// Frames of one member's several MACs share a subject, such as AS64500; a frame without a member
// stands under its own MAC.
std::string incidentSubject(const std::optional<int64_t>& memberAsn, const std::string& sourceMAC) {
  return memberAsn ? "AS" + std::to_string(*memberAsn) : sourceMAC;
}

namespace {

// The frames of a batch grouped by hour, exchange, MAC and label, keyed by
// views into the frames themselves: one hash lookup per frame and no copy
// of its texts. Days and incidents are then made from the groups, which are
// few (a batch is a minute of a few senders).
struct FrameGroupKey {
  // The views point into the caller's frames, which must outlive the map.
  int64_t hour;
  int64_t exchangeId;
  std::string_view mac;
  std::string_view label;
  bool operator==(const FrameGroupKey&) const = default;
};
struct FrameGroupHash {
  size_t operator()(const FrameGroupKey& key) const {
    size_t hash = std::hash<std::string_view>()(key.mac);
    hash = hash * 31 + std::hash<std::string_view>()(key.label);
    hash = hash * 31 + std::hash<int64_t>()(key.hour);
    return hash * 31 + std::hash<int64_t>()(key.exchangeId);
  }
};
struct FrameGroup {
  int64_t frames = 0;
  int64_t firstSeen = 0;
  int64_t lastSeen = 0;
  size_t lastIndex = 0;  // the group's last frame in the batch, whose member counts
};

void merge(HistoryCount& count, const FrameGroup& group, const ReceivedFrame& last, size_t& lastIndex) {
  // The first group sets both times, so that whatever the new count started with takes no part in
  // the minimum.
  if (count.frames == 0) {
    count.firstSeen = group.firstSeen;
    count.lastSeen = group.lastSeen;
  }
  count.frames += group.frames;
  count.firstSeen = std::min(count.firstSeen, group.firstSeen);
  count.lastSeen = std::max(count.lastSeen, group.lastSeen);
  // Groups come in no particular order from the hash map, so the index decides whose member
  // stands: that of the frame latest in the batch, not latest captured. Equality counts, or a
  // group ending at frame 0 would never set its member.
  if (group.lastIndex >= lastIndex) {
    lastIndex = group.lastIndex;
    count.memberAsn = last.memberAsn;
    count.memberName = last.memberName;
  }
}

}  // namespace

BatchHistory summarizeBatch(const ReceivedBatch& batch, const AllowedFrames& allowed) {
  return summarizeFrames(batch.kind, batch.frames, allowed);
}

BatchHistory summarizeFrames(BatchKind kind, std::span<const ReceivedFrame> frames, const AllowedFrames& allowed) {
  std::unordered_map<FrameGroupKey, FrameGroup, FrameGroupHash> groups;
  for (size_t i = 0; i < frames.size(); ++i) {
    const ReceivedFrame& frame = frames[i];
    const int64_t seen = frame.captured.unixSeconds;
    auto [at, inserted] = groups.try_emplace({hourStart(seen), frame.exchangeId, frame.sourceMAC, frame.label});
    FrameGroup& group = at->second;
    if (inserted) group.firstSeen = group.lastSeen = seen;
    group.frames += 1;
    group.firstSeen = std::min(group.firstSeen, seen);
    group.lastSeen = std::max(group.lastSeen, seen);
    group.lastIndex = i;
  }
  BatchHistory history;
  std::map<HistoryKey, size_t> dayLastIndex;
  std::map<HistoryKey, size_t> monthLastIndex;
  std::map<IncidentKey, size_t> incidentLastIndex;
  for (const auto& [key, group] : groups) {
    const ReceivedFrame& last = frames[group.lastIndex];
    HistoryKey hour{kind, key.hour, key.exchangeId, std::string(key.mac), std::string(key.label)};
    // An hour's key matches exactly one group, so there is no earlier index to remember.
    size_t unused = 0;
    merge(history.hours[hour], group, last, unused);
    HistoryKey day = std::move(hour);
    day.start = dayStart(key.hour);
    merge(history.days[day], group, last, dayLastIndex[day]);
    HistoryKey month = std::move(day);
    month.start = monthStart(key.hour);
    merge(history.months[month], group, last, monthLastIndex[month]);
    if (kind != BatchKind::KnownBad) continue;
    // Allowed frames are still counted in the hours, days and months above; they only raise no
    // incident.
    if (allowed && allowed(key.exchangeId, key.mac, key.label)) continue;
    // The whole group goes to the member of its last frame.
    IncidentKey incidentKey{key.exchangeId, incidentSubject(last.memberAsn, last.sourceMAC), std::string(key.label)};
    IncidentReport& report = history.incidents[incidentKey];
    size_t& lastIndex = incidentLastIndex[incidentKey];
    if (report.frames == 0) {
      report.firstSeen = group.firstSeen;
      report.lastSeen = group.lastSeen;
    }
    report.frames += group.frames;
    report.firstSeen = std::min(report.firstSeen, group.firstSeen);
    report.lastSeen = std::max(report.lastSeen, group.lastSeen);
    report.framesByDay[dayStart(key.hour)] += group.frames;
    report.sourceMACs.emplace(key.mac);
    if (group.lastIndex >= lastIndex) {
      lastIndex = group.lastIndex;
      report.memberAsn = last.memberAsn;
      report.memberName = last.memberName;
    }
  }
  return history;
}

namespace {

// An empty target takes the later count whole; otherwise the later member wins, even when it is
// none.
void addCount(HistoryCount& into, HistoryCount&& later) {
  if (into.frames == 0) {
    into = std::move(later);
    return;
  }
  into.frames += later.frames;
  into.firstSeen = std::min(into.firstSeen, later.firstSeen);
  into.lastSeen = std::max(into.lastSeen, later.lastSeen);
  into.memberAsn = later.memberAsn;
  into.memberName = std::move(later.memberName);
}

void addCounts(std::map<HistoryKey, HistoryCount>& into, std::map<HistoryKey, HistoryCount>&& later) {
  for (auto& [key, count] : later) addCount(into[key], std::move(count));
}

}  // namespace

void addHistory(BatchHistory& into, BatchHistory&& later) {
  addCounts(into.hours, std::move(later.hours));
  addCounts(into.days, std::move(later.days));
  addCounts(into.months, std::move(later.months));
  for (auto& [key, report] : later.incidents) {
    IncidentReport& sum = into.incidents[key];
    if (sum.frames == 0) {
      sum = std::move(report);
      continue;
    }
    sum.frames += report.frames;
    sum.firstSeen = std::min(sum.firstSeen, report.firstSeen);
    sum.lastSeen = std::max(sum.lastSeen, report.lastSeen);
    for (const auto& [day, frames] : report.framesByDay) sum.framesByDay[day] += frames;
    // Moves over only the MACs not yet present.
    sum.sourceMACs.merge(report.sourceMACs);
    sum.memberAsn = report.memberAsn;
    sum.memberName = std::move(report.memberName);
  }
}

// With quietSeconds 600, reopenSeconds 3600 and an open incident last seen at 1000, a report first
// seen at 1599 continues it. One at 1600 resolves it as of 1600 and reopens it, as does any up to
// 5200; from 5201 a new one opens.
IncidentDecision decideIncident(const std::optional<LatestIncident>& latest, int64_t reportFirstSeen,
                                const IncidentPolicy& policy) {
  IncidentDecision decision;
  if (!latest) return decision;
  std::optional<int64_t> resolved = latest->resolved;
  if (latest->state == IncidentState::Open) {
    // A late report from before lastSeen gives a negative difference and so continues the
    // incident.
    if (reportFirstSeen - latest->lastSeen < policy.quietSeconds) {
      decision.then = IncidentDecision::Then::Continue;
      return decision;
    }
    // The incident counts as resolved when its quiet time ran out, not when this report came.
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
