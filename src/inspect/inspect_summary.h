// What a whole capture adds up to: frames by disposition, reports by label,
// and who sent them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "rules/frame_inspector.h"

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
    const char* label;
    uint64_t count;
  };
  struct SourceCounts {
    uint64_t reports = 0;
    std::vector<LabelCount> labels;
  };

  static void countLabel(std::vector<LabelCount>& counts, const char* label);
  static std::vector<LabelCount> sortedByCount(std::vector<LabelCount> counts);

  uint64_t frames_ = 0;
  std::array<uint64_t, dispositionCount> byDisposition_{};
  uint64_t reports_ = 0;
  std::vector<LabelCount> byLabel_;
  // Keyed by the six MAC bytes in one integer.
  std::unordered_map<uint64_t, SourceCounts> bySource_;
};

}  // namespace ixsentry
