// Live capture on the quarantine interface through libpcap: promiscuous, no
// filter, whole frames, nanosecond timestamps where the kernel gives them,
// and only frames arriving at the interface (the probe's own frames going
// out are not the member's). Ends when its duration is up. libpcap is
// opened by the first capture, not loaded with the program.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/clock.h"
#include "quarantine/frame_source.h"

struct pcap;

namespace ixsentry::quarantine {

class LiveCapture final : public FrameSource {
 public:
  static Result<std::unique_ptr<LiveCapture>> open(const std::string& interface, std::chrono::seconds duration,
                                                   const Clock& clock);
  ~LiveCapture() override;
  LiveCapture(const LiveCapture&) = delete;
  LiveCapture& operator=(const LiveCapture&) = delete;

  Result<SourceEvent> next(CaptureFrame& frame) override;
  // Frames the kernel dropped because they were not read in time.
  uint64_t dropped() const;

 private:
  LiveCapture(struct pcap* handle, bool nanoseconds, std::chrono::steady_clock::time_point deadline,
              const Clock& clock);

  struct pcap* handle_;
  bool nanoseconds_;
  std::chrono::steady_clock::time_point deadline_;
  const Clock& clock_;
};

}  // namespace ixsentry::quarantine
