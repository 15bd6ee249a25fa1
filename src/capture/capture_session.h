// One capture session: the state that the classifier reads for every frame of
// one interface, from the start of a capture tool until its stream ends.
#pragma once

#include <cstdint>
#include <string>

#include "capture/capture_tool.h"
#include "capture/token_bucket.h"
#include "common/clock.h"
#include "common/result.h"
#include "decoder/frame_decoder.h"
#include "pcap/pcap_reader.h"
#include "rules/experiment_hosts.h"
#include "wire/bad_packet.h"

namespace ixsentry {

struct CaptureSession {
  CaptureSession(BadPacketQueue& knownBad, BadPacketQueue& unknown, const Clock& clockToUse)
      : output(knownBad), unknownPackets(unknown), clock(clockToUse) {}

  BadPacketQueue& output;          // known-bad queue
  BadPacketQueue& unknownPackets;  // unknown queue
  // The interface's addresses as "address/length" texts; never null.
  SharedAddressList InterfaceAddresses = std::make_shared<const std::vector<std::string>>();
  int64_t PeeringDBixID = 0;
  TokenBucket unknownLimits{2.0, 10.0};
  FrameDecoder parser;
  ExperimentHosts experimentHosts = builtInExperimentHosts();
  const Clock& clock;  // monotonic time for unknownLimits
};

// Runs one capture session on `input`: learns NICName's addresses and
// exchange LAN, reads the pcap stream and hands every record to classifyFrame.
// Returns only when the stream ends between two records (success) or breaks
// (the reason); dropping `input` on the way out stops its capture tool if it
// still runs.
Result<void> detectBadPacketsFromPCAPStream(CaptureStream input, BadPacketQueue& output, const std::string& NICName,
                                            BadPacketQueue& unknownPackets, const Clock& clock = systemClock());

}  // namespace ixsentry
