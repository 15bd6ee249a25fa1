// Sends the probe's frames out of the quarantine interface through a raw
// packet socket (needs root or CAP_NET_RAW).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/result.h"
#include "decoder/frame_decoder.h"

namespace ixsentry::quarantine {

class ProbeSender {
 public:
  virtual ~ProbeSender() = default;
  // The MAC the probes come from: the interface's own.
  virtual MACAddress mac() const = 0;
  virtual Result<void> send(std::span<const uint8_t> frame) = 0;
};

Result<std::unique_ptr<ProbeSender>> openRawProbeSender(const std::string& interface);

}  // namespace ixsentry::quarantine
