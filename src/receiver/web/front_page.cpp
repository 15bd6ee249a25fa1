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
  query.from = dayStart(now) - (frontChartDays - 1) * 86400;
  query.to = now + 1;
  return query;
}

std::string ageText(int64_t now, int64_t then) {
  const int64_t seconds = now - then;
  if (seconds < 60) return "just now";
  if (seconds < 3600) return std::to_string(seconds / 60) + " min ago";
  if (seconds < 2 * 86400) return std::to_string(seconds / 3600) + " h ago";
  return std::to_string(seconds / 86400) + " d ago";
}

void frontPageValues(Data& values, const FrontPage& front, const MemberLookup* members) {
  struct Group {
    int64_t count = 0;
    int64_t oldest = 0;
  };
  std::map<std::pair<int64_t, std::string>, Group> groups;
  for (const Incident& incident : front.openIncidents) {
    Group& group = groups[{incident.exchangeId, incident.label}];
    group.oldest = group.count == 0 ? incident.opened : std::min(group.oldest, incident.opened);
    ++group.count;
  }
  std::vector<std::pair<std::pair<int64_t, std::string>, Group>> ordered(groups.begin(), groups.end());
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.second.oldest < b.second.oldest; });
  values["anyOpen"] = Data(!ordered.empty());
  Data& rows = values["openGroups"] = listWithRoom(ordered.size());
  for (const auto& [key, group] : ordered) {
    Data& row = appendObject(rows);
    row["exchange"] = Data(exchangeText(members, key.first));
    row["label"] = Data(key.second);
    row["count"] = number(group.count);
    row["oldest"] = Data(timeText(group.oldest));
    row["age"] = Data(ageText(front.now, group.oldest));
    row["query"] = Data("exchange=" + std::to_string(key.first) + "&label=" + urlEncode(key.second) + "&state=open");
  }

  // One bar a day, its tooltip naming each label's frames, most first.
  std::map<int64_t, std::map<std::string, int64_t>> byDay;
  for (const HistoryPoint& point : front.lastDays) byDay[point.start][point.label] += point.frames;
  std::vector<ChartBar> bars;
  for (const auto& [day, labels] : byDay) {
    std::vector<std::pair<std::string, int64_t>> counts(labels.begin(), labels.end());
    std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    ChartBar bar{day, 0, ""};
    for (const auto& [label, frames] : counts) {
      bar.frames += frames;
      bar.title += (bar.title.empty() ? "" : ", ") + label + " " + std::to_string(frames);
    }
    bars.push_back(std::move(bar));
  }
  const HistoryQuery days = frontChartQuery(front.now);
  values["chart"] = barChart(bars, days.from, dayStart(front.now), 86400, "Frames per day by label, last 30 days");
}

}  // namespace ixsentry::receiver
