#include "inspect/inspect_summary.h"

#include <algorithm>
#include <cstring>

#include "inspect/text_append.h"

namespace ixsentry {
namespace {

uint64_t macKey(const MACAddress& mac) {
  uint64_t key = 0;
  for (uint8_t byte : mac) key = key << 8 | byte;
  return key;
}

MACAddress macOfKey(uint64_t key) {
  MACAddress mac{};
  for (size_t i = mac.size(); i-- > 0;) {
    mac[i] = static_cast<uint8_t>(key);
    key >>= 8;
  }
  return mac;
}

// A label or title padded to `width`, then the count right-aligned in 12.
void appendCountLine(std::string& out, const char* name, size_t width, uint64_t count) {
  out += "  ";
  out += name;
  const size_t length = std::strlen(name);
  out.append(length < width ? width - length : 1, ' ');
  std::string digits;
  appendDecimal(digits, count);
  if (digits.size() < 12) out.append(12 - digits.size(), ' ');
  out += digits;
  out += '\n';
}

}  // namespace

void InspectSummary::countLabel(std::vector<LabelCount>& counts, const char* label) {
  // Labels are compared by text: two rules may share one ("PIM", "NetBIOS").
  for (LabelCount& entry : counts) {
    if (entry.label == label || std::strcmp(entry.label, label) == 0) {
      ++entry.count;
      return;
    }
  }
  counts.push_back({label, 1});
}

std::vector<InspectSummary::LabelCount> InspectSummary::sortedByCount(std::vector<LabelCount> counts) {
  std::sort(counts.begin(), counts.end(), [](const LabelCount& a, const LabelCount& b) {
    if (a.count != b.count) return a.count > b.count;
    return std::strcmp(a.label, b.label) < 0;
  });
  return counts;
}

void InspectSummary::add(const InspectedFrame& frame) {
  ++frames_;
  ++byDisposition_[static_cast<size_t>(frame.disposition)];
  if (frame.labels.empty()) return;
  SourceCounts& source = bySource_[macKey(frame.sourceMAC())];
  for (const char* label : frame.labels) {
    ++reports_;
    ++source.reports;
    countLabel(byLabel_, label);
    countLabel(source.labels, label);
  }
}

void InspectSummary::appendText(std::string& out) const {
  out += "Frames: ";
  appendDecimal(out, frames_);
  out += '\n';
  for (size_t i = 0; i < dispositionCount; ++i) {
    appendCountLine(out, dispositionName(static_cast<Disposition>(i)), 20, byDisposition_[i]);
  }

  out += "\nReports: ";
  appendDecimal(out, reports_);
  out += '\n';
  for (const LabelCount& entry : sortedByCount(byLabel_)) appendCountLine(out, entry.label, 20, entry.count);
  if (bySource_.empty()) return;

  struct SourceRow {
    uint64_t key;
    const SourceCounts* counts;
  };
  std::vector<SourceRow> rows;
  rows.reserve(bySource_.size());
  for (const auto& [key, counts] : bySource_) rows.push_back({key, &counts});
  std::sort(rows.begin(), rows.end(), [](const SourceRow& a, const SourceRow& b) {
    if (a.counts->reports != b.counts->reports) return a.counts->reports > b.counts->reports;
    return a.key < b.key;
  });

  out += "\nSources of reports:\n";
  out += "     REPORTS  SOURCE             LABELS\n";
  for (const SourceRow& row : rows) {
    std::string digits;
    appendDecimal(digits, row.counts->reports);
    if (digits.size() < 12) out.append(12 - digits.size(), ' ');
    out += digits;
    out += "  ";
    appendMACText(out, macOfKey(row.key));
    out += "  ";
    bool first = true;
    for (const LabelCount& entry : sortedByCount(row.counts->labels)) {
      if (!first) out += ", ";
      first = false;
      // Labels may hold blanks ("IEEE 802.1Q"), so the count is set apart.
      out += entry.label;
      out += " (";
      appendDecimal(out, entry.count);
      out += ')';
    }
    out += '\n';
  }
}

}  // namespace ixsentry
