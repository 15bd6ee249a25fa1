#include "receiver/web/history_chart.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace ixsentry::receiver {

namespace {

constexpr int chartWidth = 720;
constexpr int barArea = 120;  // the tallest bar
constexpr int chartHeight = barArea + 18;

std::string decimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// "2026-01-01" for a day, "2026-01-01T13:00Z" for an hour.
std::string bucketText(int64_t start, int64_t step) {
  std::string text = timeText(start);
  if (step >= 86400) return text.substr(0, 10);
  return text.size() >= 16 ? text.substr(0, 16) + "Z" : text;
}

}  // namespace

int64_t chartStep(int64_t from, int64_t to) { return to - from <= 3 * 86400 ? 3600 : 86400; }

Data barChart(const std::vector<ChartBar>& bars, int64_t first, int64_t last, int64_t step,
              const std::string& caption) {
  Data chart;
  const int64_t buckets = std::max<int64_t>(1, (last - first) / step + 1);
  int64_t peak = 0;
  for (const ChartBar& bar : bars) peak = std::max(peak, bar.frames);
  const double slot = static_cast<double>(chartWidth) / static_cast<double>(buckets);
  chart["width"] = number(chartWidth);
  chart["height"] = number(chartHeight);
  chart["base"] = number(barArea);
  chart["labelLine"] = number(chartHeight - 2);
  chart["caption"] = Data(caption);
  chart["peak"] = Data(peak > 0 ? "peak " + std::to_string(peak) : std::string("no frames"));
  chart["firstLabel"] = Data(bucketText(first, step));
  chart["lastLabel"] = Data(bucketText(last, step));
  Data& items = chart["bars"] = listWithRoom(bars.size());
  for (const ChartBar& bar : bars) {
    if (bar.frames <= 0 || bar.start < first || bar.start > last) continue;
    const double height = std::max(1.0, static_cast<double>(bar.frames) * barArea / static_cast<double>(peak));
    Data& item = appendObject(items);
    item["x"] = Data(decimal(static_cast<double>((bar.start - first) / step) * slot));
    item["w"] = Data(decimal(std::max(0.5, slot * 0.85)));
    item["y"] = Data(decimal(barArea - height));
    item["h"] = Data(decimal(height));
    item["start"] = Data(bucketText(bar.start, step));
    item["count"] = number(bar.frames);
    item["title"] = Data(bucketText(bar.start, step) + ": " + bar.title);
  }
  return chart;
}

std::vector<ChartBar> historyBars(const std::vector<HistoryPoint>& points) {
  std::map<int64_t, std::pair<int64_t, int64_t>> byStart;  // known-bad, unknown
  for (const HistoryPoint& point : points) {
    auto& [knownBad, unknown] = byStart[point.start];
    (point.kind == "unknown" ? unknown : knownBad) += point.frames;
  }
  std::vector<ChartBar> bars;
  for (const auto& [start, counts] : byStart) {
    bars.push_back({start, counts.first + counts.second,
                    std::to_string(counts.first) + " known-bad, " + std::to_string(counts.second) + " unknown"});
  }
  return bars;
}

}  // namespace ixsentry::receiver
