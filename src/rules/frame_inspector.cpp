#include "rules/frame_inspector.h"

namespace ixsentry {
namespace {

// The daemon logs this in place of an error when a frame decoded to nothing.
constexpr std::string_view noErrorText = "<nil>";

}  // namespace

const char* dispositionName(Disposition disposition) {
  switch (disposition) {
    case Disposition::Skipped: return "skipped";
    case Disposition::Experiment: return "experiment";
    case Disposition::Known: return "known";
    case Disposition::Unknown: return "unknown";
  }
  return "skipped";
}

FrameInspector::FrameInspector(const ExperimentHosts& experimentHosts) : experimentHosts_(experimentHosts) {
  frame_.decoder = &decoder_;
  frame_.labels.reserve(8);
}

const InspectedFrame& FrameInspector::inspect(std::span<const uint8_t> frame, const CaptureInfo& captureInfo) {
  ++frame_.index;
  frame_.captureInfo = captureInfo;
  frame_.labels.clear();
  frame_.verdict = FrameVerdict{};
  frame_.skipReason = {};
  frame_.outcome = decoder_.decode(frame);

  // The same two ways out as the daemon's classifier, in the same order: an
  // error first, then a frame that left no layers (a zero-length record).
  if (frame_.outcome == DecodeOutcome::Error) {
    frame_.disposition = Disposition::Skipped;
    frame_.skipReason = decoder_.errorText();
    return frame_;
  }
  if (decoder_.decodedLayers().empty()) {
    frame_.disposition = Disposition::Skipped;
    frame_.skipReason = noErrorText;
    return frame_;
  }

  std::vector<Label>& labels = frame_.labels;
  auto collect = [&labels](Label label) { labels.push_back(label); };
  frame_.verdict = matchRules(decoder_, experimentHosts_, collect);

  // Experiment packets are sampled even when a rule also identified them.
  if (frame_.verdict.experimentPacket)
    frame_.disposition = Disposition::Experiment;
  else if (frame_.verdict.identified)
    frame_.disposition = Disposition::Known;
  else
    frame_.disposition = Disposition::Unknown;
  return frame_;
}

}  // namespace ixsentry
