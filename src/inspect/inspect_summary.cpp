/*
 * Tallies inspected frames and renders the totals as text. Each call of add raises the frame
 * counters and, for a frame with labels, the report counters and its sender's entry, which
 * sourceOf finds or creates by hashing the MAC packed into an integer. appendText only reads these
 * tallies: it sorts copies or pointers, so it can be called between adds and the stored order
 * stays as it was.
 */
#include "inspect/inspect_summary.h"

#include <algorithm>
#include <cstring>

#include "inspect/text_append.h"

namespace ixsentry {
namespace {

// The first byte ends up highest, so 02:00:00:00:00:01 becomes 0x020000000001, and comparing keys
// orders MACs as comparing their bytes would.
uint64_t macKey(const MACAddress& mac) {
  uint64_t key = 0;
  for (uint8_t byte : mac) key = key << 8 | byte;
  return key;
}

// Spreads the MAC's bytes over the table's low bits: makers' prefixes and
// counting serial numbers would otherwise crowd a few slots.
size_t hashOf(uint64_t key) {
  key ^= key >> 29;
  key *= 0xbf58476d1ce4e5b9ULL;
  // Multiplying carries differences only towards higher bits, so this shift must follow it to
  // bring them down to the bits the mask keeps.
  key ^= key >> 32;
  return static_cast<size_t>(key);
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
  // With width 20, a 15-byte name gets 5 blanks; one of 20 bytes or more gets a single blank, so
  // that it stays apart from the count.
  out.append(length < width ? width - length : 1, ' ');
  std::string digits;
  appendDecimal(digits, count);
  if (digits.size() < 12) out.append(12 - digits.size(), ' ');
  out += digits;
  out += '\n';
}

}  // namespace

void InspectSummary::countLabel(std::vector<LabelCount>& counts, Label label) {
  for (LabelCount& entry : counts) {
    if (entry.label == label) {
      ++entry.count;
      return;
    }
  }
  counts.push_back({label, 1});
}

std::vector<InspectSummary::LabelCount> InspectSummary::sortedByCount(std::vector<LabelCount> counts) {
  std::sort(counts.begin(), counts.end(), [](const LabelCount& a, const LabelCount& b) {
    if (a.count != b.count) return a.count > b.count;
    return std::strcmp(labelText(a.label), labelText(b.label)) < 0;
  });
  return counts;
}

InspectSummary::SourceCounts& InspectSummary::sourceOf(uint64_t key) {
  // Growing at half full, before the search, keeps a slot free so that the probe loop below ends:
  // the first call makes 64 slots, and a call that finds 32 sources makes 128.
  if (sources_.size() * 2 >= sourceSlots_.size()) {
    std::vector<uint32_t> slots(std::max<size_t>(64, sourceSlots_.size() * 2), noSource);
    const size_t mask = slots.size() - 1;
    // A slot depends on the mask, so each source is placed anew; the keys are distinct and need no
    // comparing.
    for (uint32_t index = 0; index < sources_.size(); ++index) {
      size_t slot = hashOf(sources_[index].key) & mask;
      while (slots[slot] != noSource) slot = (slot + 1) & mask;
      slots[slot] = index;
    }
    sourceSlots_ = std::move(slots);
  }
  const size_t mask = sourceSlots_.size() - 1;
  for (size_t slot = hashOf(key) & mask;; slot = (slot + 1) & mask) {
    const uint32_t index = sourceSlots_[slot];
    if (index == noSource) {
      sourceSlots_[slot] = static_cast<uint32_t>(sources_.size());
      // The returned reference holds only until a later call adds a source, as push_back may move
      // the elements.
      sources_.push_back({key, 0, {}});
      return sources_.back();
    }
    if (sources_[index].key == key) return sources_[index];
  }
}

void InspectSummary::add(const InspectedFrame& frame) {
  ++frames_;
  ++byDisposition_[static_cast<size_t>(frame.disposition)];
  // Leaving here keeps sources_ to senders with at least one report, so appendText can omit the
  // table when it is empty.
  if (frame.labels.empty()) return;
  SourceCounts& source = sourceOf(macKey(frame.sourceMAC()));
  for (Label label : frame.labels) {
    ++reports_;
    ++source.reports;
    ++byLabel_[static_cast<size_t>(label)];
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
  std::vector<LabelCount> labels;
  for (size_t i = 0; i < labelCount; ++i) {
    if (byLabel_[i] > 0) labels.push_back({static_cast<Label>(i), byLabel_[i]});
  }
  for (const LabelCount& entry : sortedByCount(std::move(labels))) {
    appendCountLine(out, labelText(entry.label), 20, entry.count);
  }
  if (sources_.empty()) return;

  std::vector<const SourceCounts*> rows;
  rows.reserve(sources_.size());
  for (const SourceCounts& counts : sources_) rows.push_back(&counts);
  std::sort(rows.begin(), rows.end(), [](const SourceCounts* a, const SourceCounts* b) {
    // Ties go to the lower MAC, so the row order does not depend on which source came first.
    if (a->reports != b->reports) return a->reports > b->reports;
    return a->key < b->key;
  });

  out += "\nSources of reports:\n";
  out += "     REPORTS  SOURCE             LABELS\n";
  for (const SourceCounts* row : rows) {
    std::string digits;
    appendDecimal(digits, row->reports);
    if (digits.size() < 12) out.append(12 - digits.size(), ' ');
    out += digits;
    out += "  ";
    appendMACText(out, macOfKey(row->key));
    out += "  ";
    bool first = true;
    for (const LabelCount& entry : sortedByCount(row->labels)) {
      if (!first) out += ", ";
      first = false;
      // Labels may hold blanks ("IEEE 802.1Q"), so the count is set apart.
      out += labelText(entry.label);
      out += " (";
      appendDecimal(out, entry.count);
      out += ')';
    }
    out += '\n';
  }
}

}  // namespace ixsentry
