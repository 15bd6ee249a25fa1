// Where a quarantine run's frames come from: a capture file, or a live
// capture that also reports idle moments so that probes and progress go on
// while the port is quiet.
#pragma once

#include "common/result.h"
#include "pcap/capture_file_reader.h"

namespace ixsentry::quarantine {

enum class SourceEvent : uint8_t {
  Frame,  // `frame` holds the next frame, valid until the next call
  Idle,   // no frame for a moment; the capture goes on
  End,    // the file ended, or the capture's time is up
};

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual Result<SourceEvent> next(CaptureFrame& frame) = 0;
};

// A capture file through the offline tools' reader, opened already.
class CaptureFileSource final : public FrameSource {
 public:
  explicit CaptureFileSource(CaptureFileReader& reader) : reader_(reader) {}
  Result<SourceEvent> next(CaptureFrame& frame) override {
    Result<std::optional<CaptureFrame>> read = reader_.next();
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) return SourceEvent::End;
    frame = **read;
    return SourceEvent::Frame;
  }

 private:
  CaptureFileReader& reader_;
};

}  // namespace ixsentry::quarantine
