// Judges one captured frame the way the daemon's classifier would, without
// building records, counting or asking a token bucket: it says what the
// daemon would do with the frame and why.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "decoder/frame_decoder.h"
#include "pcap/pcap_reader.h"
#include "rules/rule_table.h"

namespace ixsentry {

// What the daemon does with a frame.
enum class Disposition : uint8_t {
  Skipped,     // decode error or no layers: logged as "huh ..." and dropped
  Experiment,  // sampled without the token bucket
  Known,       // identified and not an experiment packet: nothing more to do
  Unknown,     // matched nothing: would ask the token bucket for a sample
};
inline constexpr size_t dispositionCount = 4;

// "skipped", "experiment", "known", "unknown".
const char* dispositionName(Disposition disposition);

// The judgement of the frame inspected last. Valid until the next inspect().
struct InspectedFrame {
  uint64_t index = 0;  // 1-based position in the capture
  CaptureInfo captureInfo;
  DecodeOutcome outcome = DecodeOutcome::Success;
  Disposition disposition = Disposition::Skipped;
  FrameVerdict verdict;
  // The labels of the reporting rules that matched, in the order the daemon
  // would send the records, repeats kept; labelText() gives their text.
  std::vector<Label> labels;
  // What the daemon would log after "huh " for a skipped frame, else empty.
  std::string_view skipReason;
  // The decoder holding this frame's layers; only listed kinds are this frame's.
  const FrameDecoder* decoder = nullptr;

  const DecodedLayers& layers() const { return decoder->decodedLayers(); }
  // Every frame that decoded at least one layer begins with Ethernet.
  bool hasEthernet() const { return !layers().empty(); }
  const MACAddress& sourceMAC() const { return decoder->ethernet().SrcMAC; }
};

class FrameInspector {
 public:
  // By default with the experiment hosts the daemon was built with.
  explicit FrameInspector(const ExperimentHosts& experimentHosts = builtInExperimentHosts());

  // Decodes and judges one frame; `frame` must outlive the use of the result.
  // Allocates nothing once the label list has grown to its working size.
  const InspectedFrame& inspect(std::span<const uint8_t> frame, const CaptureInfo& captureInfo);

 private:
  FrameDecoder decoder_;
  ExperimentHosts experimentHosts_;
  InspectedFrame frame_;
};

}  // namespace ixsentry
