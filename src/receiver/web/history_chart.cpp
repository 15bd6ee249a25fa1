/*
 * Turns frame counts per hour or day into the coordinates, texts and colours a template draws as
 * SVG. chartStep picks the bucket, historyBars folds history points into one bar per bucket, and
 * barChart places bars on a fixed width, scaled to the tallest. stackedChart lets barChart build
 * the frame from summed bars, then puts stacks cut by label in their place. Bar starts, `first`
 * and `last` must all lie on the same step, because a bar's slot is found by whole-number
 * division.
 */
#include "receiver/web/history_chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>

#include "wire/labels.h"

namespace ixsentry::receiver {

namespace {

constexpr int chartWidth = 720;
constexpr int barArea = 120;  // the tallest bar
// The 18 units under the bars leave room for the first and last date.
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

// A window of exactly three days is still drawn in hours, 72 of them; one second more and it is
// drawn in days.
int64_t chartStep(int64_t from, int64_t to) { return to - from <= 3 * 86400 ? 3600 : 86400; }

Data barChart(const std::vector<ChartBar>& bars, int64_t first, int64_t last, int64_t step,
              const std::string& caption) {
  Data chart;
  // `last` is a bucket itself, hence the + 1: 30 days lie 29 steps apart. The minimum of 1 keeps
  // the slot width finite when `last` comes before `first`.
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
    // Bars without frames go before the division below, so the peak there is at least 1.
    if (bar.frames <= 0 || bar.start < first || bar.start > last) continue;
    // With a peak of 200, 50 frames stand 30 units tall and start at y 90, since y grows
    // downwards. The minimum keeps a single frame visible beside a very large peak.
    const double height = std::max(1.0, static_cast<double>(bar.frames) * barArea / static_cast<double>(peak));
    Data& item = appendObject(items);
    item["x"] = Data(decimal(static_cast<double>((bar.start - first) / step) * slot));
    // Thirty days give slots of 24 units and bars of 20.40, the rest being the gap.
    item["w"] = Data(decimal(std::max(0.5, slot * 0.85)));
    item["y"] = Data(decimal(barArea - height));
    item["h"] = Data(decimal(height));
    item["start"] = Data(bucketText(bar.start, step));
    item["count"] = number(bar.frames);
    item["title"] = Data(bucketText(bar.start, step) + ": " + bar.title);
  }
  return chart;
}

std::string labelColour(std::string_view label) {
  // The labels of the label table take hues a golden angle apart by their
  // place in it, so that all of them differ and any few drawn together
  // differ clearly; any other text takes a hue from its bytes (FNV-1a).
  int hue = 0;
  if (std::optional<Label> known = labelOf(label)) {
    // A label whose value is 3 gives 412.524, which wraps round to hue 52.
    hue = static_cast<int>(std::fmod(static_cast<int>(*known) * 137.508, 360.0));
  } else {
    uint32_t hash = 2166136261u;
    for (const char c : label) {
      // The cast keeps bytes above 0x7f from being sign-extended, which would make the hue depend
      // on whether char is signed.
      hash ^= static_cast<uint8_t>(c);
      hash *= 16777619u;
    }
    hue = static_cast<int>(hash % 360);
  }
  char text[32];
  std::snprintf(text, sizeof text, "hsl(%d, 65%%, 42%%)", hue);
  return text;
}

Data stackedChart(const std::vector<StackedBar>& bars, int64_t first, int64_t last, int64_t step,
                  const std::string& caption) {
  std::vector<ChartBar> totals;
  std::map<std::string, int64_t> shown;  // the legend's labels
  for (const StackedBar& bar : bars) {
    ChartBar total{bar.start, 0, ""};
    for (const auto& [label, frames] : bar.frames) total.frames += frames;
    totals.push_back(total);
  }
  // The frame of the chart, its scale and its days as barChart has them.
  Data chart = barChart(totals, first, last, step, caption);
  // Peak, buckets and slot are worked out as in barChart, whose peak text and date labels stay in
  // the chart. A change to the scale has to be made in both.
  int64_t peak = 0;
  for (const ChartBar& total : totals) peak = std::max(peak, total.frames);
  const int64_t buckets = std::max<int64_t>(1, (last - first) / step + 1);
  const double slot = static_cast<double>(chartWidth) / static_cast<double>(buckets);
  // Replaces the plain bars barChart made from the totals.
  Data& items = chart["bars"] = listWithRoom(bars.size());
  for (const StackedBar& bar : bars) {
    int64_t total = 0;
    for (const auto& [label, frames] : bar.frames) total += std::max<int64_t>(0, frames);
    if (total <= 0 || bar.start < first || bar.start > last) continue;
    // The stack stands at least 1 unit tall; its parts share it by frames.
    const double height = std::max(1.0, static_cast<double>(total) * barArea / static_cast<double>(peak));
    Data& item = appendObject(items);
    item["start"] = Data(bucketText(bar.start, step));
    item["count"] = number(total);
    std::vector<std::pair<std::string, int64_t>> mostFirst(bar.frames.begin(), bar.frames.end());
    // Labels with equal counts stay in the order of their names. Counts of zero sort behind the
    // real ones, so the comma logic below can go by the index.
    std::stable_sort(mostFirst.begin(), mostFirst.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string title = bucketText(bar.start, step) + ": ";
    for (size_t i = 0; i < mostFirst.size(); ++i) {
      if (mostFirst[i].second <= 0) continue;
      title += (i == 0 ? "" : ", ") + mostFirst[i].first + " " + std::to_string(mostFirst[i].second);
    }
    item["title"] = Data(title);
    Data& parts = item["parts"] = listWithRoom(bar.frames.size());
    const std::string x = decimal(static_cast<double>((bar.start - first) / step) * slot);
    const std::string w = decimal(std::max(0.5, slot * 0.85));
    // With a peak of 200, a bar of 30 frames for A and 70 for B is 60 units tall: A runs from 120
    // up to 102, B from 102 up to 60.
    int64_t below = 0;
    for (const auto& [label, frames] : bar.frames) {
      if (frames <= 0) continue;
      // Edges from the running sum, so the parts meet without gaps.
      const double bottom = barArea - height * static_cast<double>(below) / static_cast<double>(total);
      below += frames;
      const double top = barArea - height * static_cast<double>(below) / static_cast<double>(total);
      Data& part = appendObject(parts);
      part["x"] = Data(x);
      part["w"] = Data(w);
      part["y"] = Data(decimal(top));
      part["h"] = Data(decimal(bottom - top));
      part["label"] = Data(label);
      part["colour"] = Data(labelColour(label));
      part["count"] = number(frames);
      part["title"] = Data(bucketText(bar.start, step) + ": " + label + " " + std::to_string(frames));
      // Added up only for parts that are drawn, so the legend's counts match the chart and leave
      // out bars beyond its range.
      shown[label] += frames;
    }
  }
  Data& legend = chart["legend"] = listWithRoom(shown.size());
  for (const auto& [label, frames] : shown) {
    Data& entry = appendObject(legend);
    entry["label"] = Data(label);
    entry["colour"] = Data(labelColour(label));
    entry["count"] = number(frames);
  }
  return chart;
}

std::vector<ChartBar> historyBars(const std::vector<HistoryPoint>& points) {
  // Keyed by start, so the bars come out in time order whatever the order of the points;
  // windowChart takes the first bar as the earliest.
  std::map<int64_t, std::pair<int64_t, int64_t>> byStart;  // known-bad, unknown
  for (const HistoryPoint& point : points) {
    // Every kind other than "unknown" counts as known-bad.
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
