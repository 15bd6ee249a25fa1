/*
 * Prepares the template values for the block that leads the front page: a row for each group of
 * open incidents with the query that finds them, and a stacked chart of frames per day.
 * frontChartQuery fixes the range of days to read, and frontPageValues works the same range out
 * again to place the bars.
 */
#include "receiver/web/front_page.h"

#include <algorithm>
#include <map>

#include "receiver/core/text.h"
#include "receiver/store/batch_history.h"
#include "receiver/web/history_chart.h"
#include "receiver/web/html_view.h"

namespace ixsentry::receiver {

HistoryQuery frontChartQuery(int64_t now) {
  HistoryQuery query;
  query.step = 86400;
  // Today is one of the days, so the range starts 29 days before today's midnight; going back 30
  // would add a 31st slot.
  query.from = dayStart(now) - (frontChartDays - 1) * 86400;
  query.to = now + 1;
  return query;
}

void frontPageValues(Data& values, const FrontPage& front, const MemberLookup* members) {
  // The groups come by exchange LAN and label; the longest open first.
  std::vector<IncidentTotals::OpenCount> ordered = front.openIncidents;
  // Stable, so that groups equally old keep the order they came in.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.oldest < b.oldest; });
  values["anyOpen"] = Data(!ordered.empty());
  Data& rows = values["openGroups"] = listWithRoom(ordered.size());
  for (const IncidentTotals::OpenCount& group : ordered) {
    Data& row = appendObject(rows);
    row["exchange"] = Data(exchangeText(members, group.exchangeId));
    row["label"] = Data(group.label);
    row["count"] = number(group.count);
    row["oldest"] = timeValue(group.oldest, front.now);
    row["query"] =
        Data("exchange=" + std::to_string(group.exchangeId) + "&label=" + urlEncode(group.label) + "&state=open");
  }

  // One bar a day, stacked of its labels, with their legend.
  std::map<int64_t, StackedBar> byDay;
  for (const HistoryPoint& point : front.lastDays) {
    StackedBar& bar = byDay[point.start];
    bar.start = point.start;
    // A point without a label is stacked and coloured under its kind.
    bar.frames[point.label.empty() ? point.kind : point.label] += point.frames;
  }
  std::vector<StackedBar> bars;
  for (auto& [day, bar] : byDay) bars.push_back(std::move(bar));
  const HistoryQuery days = frontChartQuery(front.now);
  values["stacked"] =
      stackedChart(bars, days.from, dayStart(front.now), 86400, "Frames per day by label, last 30 days");
}

}  // namespace ixsentry::receiver
