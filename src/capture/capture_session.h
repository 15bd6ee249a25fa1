// One capture session: the state that the classifier reads for every frame of
// one interface, from the start of a capture tool until its stream ends.
#pragma once

#include <cstdint>
#include <string>

#include "badpackettypes/bad_packet.h"
#include "capture/frame_decoder.h"
#include "capture/token_bucket.h"
#include "clock.h"

namespace ixsentry {

// The metadata of one pcap record.
struct CaptureInfo {
  CaptureTime Timestamp;       // UTC, nanosecond resolution
  uint32_t CaptureLength = 0;  // bytes present in the record
  uint32_t Length = 0;         // length of the frame on the wire
};

struct CaptureSession {
  CaptureSession(std::string nicName, BadPacketQueue& knownBad, BadPacketQueue& unknown, const Clock& clockToUse)
      : NICName(std::move(nicName)), output(knownBad), unknownPackets(unknown), clock(clockToUse) {}

  std::string NICName;
  BadPacketQueue& output;          // known-bad queue
  BadPacketQueue& unknownPackets;  // unknown queue
  bool TargetInterfaceFound = false;
  // The interface's addresses as "address/length" texts; never null.
  SharedAddressList InterfaceAddresses = std::make_shared<const std::vector<std::string>>();
  int64_t PeeringDBixID = 0;
  TokenBucket unknownLimits{2.0, 10.0};
  FrameDecoder parser;
  IPv4Address experimentIPv4{};
  IPv6Address experimentIPv6{};
  const Clock& clock;  // monotonic time for unknownLimits
};

}  // namespace ixsentry
