// What the front page leads with, above the window's offenders: the open
// incidents by exchange LAN and label (the longest open first), and the
// frames of the last 30 days per day by label.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "receiver/core/member_lookup.h"
#include "receiver/store/history_reader.h"
#include "receiver/web/page_rendering.h"

namespace ixsentry::receiver {

inline constexpr int64_t frontChartDays = 30;

struct FrontPage {
  int64_t now = 0;
  std::vector<IncidentTotals::OpenCount> openIncidents;  // by exchange and label
  std::vector<HistoryPoint> lastDays;                    // per day, from frontChartQuery
};

// The history the front page charts: the 30 UTC days up to `now`.
HistoryQuery frontChartQuery(int64_t now);

// The values of {{>front_page}}: "openGroups" and the "chart".
void frontPageValues(Data& values, const FrontPage& front, const MemberLookup* members);

}  // namespace ixsentry::receiver
