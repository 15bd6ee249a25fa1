// Frames over time as a bar chart drawn on the server: an inline SVG the
// pages carry themselves, so no script or outside asset is needed to see it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "receiver/store/history_reader.h"
#include "receiver/web/page_rendering.h"

namespace ixsentry::receiver {

struct ChartBar {
  int64_t start = 0;  // the hour or day, Unix seconds
  int64_t frames = 0;
  std::string title;  // the bar's tooltip
};

// The values of {{>bar_chart}}: one bar per hour or day (`step` seconds)
// from `first` to `last` inclusive, empty ones left out. Bars wider than the
// chart allows are thinned to a minimum width by the viewBox alone.
Data barChart(const std::vector<ChartBar>& bars, int64_t first, int64_t last, int64_t step, const std::string& caption);

// The bars of a history: known-bad frames and unknown samples of each hour
// or day summed, the tooltip naming both.
std::vector<ChartBar> historyBars(const std::vector<HistoryPoint>& points);

// A window's step for a chart: hours up to three days, days beyond.
int64_t chartStep(int64_t from, int64_t to);

}  // namespace ixsentry::receiver
