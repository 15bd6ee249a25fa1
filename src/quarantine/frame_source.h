// Where a live quarantine run's frames come from: a capture that also
// reports idle moments so that probes and progress go on while the port is
// quiet. (A capture file is read straight from its reader.)
#pragma once

#include "common/result.h"
#include "pcap/capture_file_reader.h"

namespace ixsentry::quarantine {

enum class SourceEvent : uint8_t {
  Frame,  // `frame` holds the next frame, valid until the next call
  Idle,   // no frame for a moment; the capture goes on
  End,    // the capture's time is up
};

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual Result<SourceEvent> next(CaptureFrame& frame) = 0;
};

}  // namespace ixsentry::quarantine
