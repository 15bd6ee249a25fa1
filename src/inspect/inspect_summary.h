// What a whole capture adds up to: frames by disposition, reports by label,
// and who sent them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "rules/frame_inspector.h"
#include "wire/labels.h"

namespace ixsentry {

class InspectSummary {
 public:
  // Cheap for the common frame (no reports): two counter increments.
  void add(const InspectedFrame& frame);

  uint64_t frames() const { return frames_; }
  // Records the daemon would send, one per matching reporting rule.
  uint64_t reports() const { return reports_; }

  // The summary as text:
  //   Frames: N, then one line per disposition;
  //   Reports: N, then one line per label, most frequent first;
  //   a table of the source MACs of reports with their labels and counts,
  //   the busiest source first.
  void appendText(std::string& out) const;

 private:
  struct LabelCount {
    Label label;
    uint64_t count;
  };
  struct SourceCounts {
    uint64_t key = 0;  // the six MAC bytes in one integer
    uint64_t reports = 0;
    std::vector<LabelCount> labels;  // the few a source sends, in order of first report
  };

  static void countLabel(std::vector<LabelCount>& counts, Label label);
  static std::vector<LabelCount> sortedByCount(std::vector<LabelCount> counts);
  SourceCounts& sourceOf(uint64_t key);

  uint64_t frames_ = 0;
  std::array<uint64_t, dispositionCount> byDisposition_{};
  uint64_t reports_ = 0;
  std::array<uint64_t, labelCount> byLabel_{};
  // The sources of reports, found through an open-addressing table of
  // indexes into sources_ (a power of two in size, at most half full;
  // noSource marks a free slot): one probe for the usual frame, and no
  // node allocated per source.
  static constexpr uint32_t noSource = UINT32_MAX;
  std::vector<SourceCounts> sources_;
  std::vector<uint32_t> sourceSlots_;
};

}  // namespace ixsentry
