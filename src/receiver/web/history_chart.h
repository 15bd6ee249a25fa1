// Frames over time as a bar chart drawn on the server: an inline SVG the
// pages carry themselves, so no script or outside asset is needed to see it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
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

// One hour or day of a chart split by label: each label's frames.
struct StackedBar {
  int64_t start = 0;
  std::map<std::string, int64_t> frames;  // by label
};

// The values of {{>stacked_chart}}: like barChart, each bar stacked of its
// labels (in the order of their names, so a label sits at the same height
// of the stack every day), each label in its own colour with a legend of
// those shown. A bar's tooltip names each label's frames, most first.
Data stackedChart(const std::vector<StackedBar>& bars, int64_t first, int64_t last, int64_t step,
                  const std::string& caption);

// The colour a label is drawn in ("hsl(...)"): the label's text alone
// chooses it, so it is the same on every page, day and receiver, and every
// label of the label table has one of its own.
std::string labelColour(std::string_view label);

// The bars of a history: known-bad frames and unknown samples of each hour
// or day summed, the tooltip naming both.
std::vector<ChartBar> historyBars(const std::vector<HistoryPoint>& points);

// A window's step for a chart: hours up to three days, days beyond.
int64_t chartStep(int64_t from, int64_t to);

}  // namespace ixsentry::receiver
