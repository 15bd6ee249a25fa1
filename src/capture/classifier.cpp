#include "capture/classifier.h"

#include "common/counters.h"
#include "common/log.h"

namespace ixsentry {
namespace {

// Known-bad records carry 0 as exchange LAN id; unknown samples the session's.
BadPacket buildRecord(Label label, int64_t peeringDBixID, const SharedBytes& packetData, const CaptureInfo& captureInfo,
                      const CaptureSession& session) {
  BadPacket record;
  record.SourceMAC = session.parser.ethernet().SrcMAC;
  record.TypeOfBad = label;
  // The frame buffer and the address list are never changed once read, so
  // every record shares them instead of copying.
  record.FullPacket = packetData;
  record.TimeDetected = captureInfo.Timestamp;
  record.InterfaceAddresses = session.InterfaceAddresses;
  record.InterfacePDBixID = peeringDBixID;
  return record;
}

// Other samples never wait: a slow collector must not slow capture down for
// them.
void offerSample(const SharedBytes& packetData, const CaptureInfo& captureInfo, CaptureSession& session) {
  if (!session.unknownPackets.offer(
          buildRecord(Label::Unknown, session.PeeringDBixID, packetData, captureInfo, session))) {
    raiseCounter(totalUnknownBadPacketsDropQueue);
  }
}

}  // namespace

void classifyFrame(const SharedBytes& packetData, const CaptureInfo& captureInfo, CaptureSession& session) {
  FrameDecoder& decoder = session.parser;
  if (decoder.decode(packetData.span()) == DecodeOutcome::Error) {
    logf("huh %v", decoder.errorText());
    return;
  }
  // Only a zero-length record decodes to nothing without an error.
  if (decoder.decodedLayers().empty()) {
    logf("huh %v", "<nil>");
    return;
  }

  // Reports wait for room: losing a report is worse than capture backing up
  // in the capture tool's pipe.
  auto putReport = [&](Label label) { session.output.put(buildRecord(label, 0, packetData, captureInfo, session)); };
  const FrameVerdict verdict = matchRules(decoder, session.experimentHosts, putReport);

  if (verdict.identified) raiseCounter(totalIdentifiedBadPackets);
  if (verdict.experimentPacket) {
    // Replies to our own probes are the samples most wanted, so they skip
    // the limiter and, like reports, wait for room in the queue: the capture
    // tool hands frames over in bursts that fill the queue before the
    // collector wakes, and a reply dropped there is lost for good.
    session.unknownPackets.put(buildRecord(Label::Unknown, session.PeeringDBixID, packetData, captureInfo, session));
    return;
  }
  if (verdict.identified) return;

  if (!session.unknownLimits.take(session.clock.monotonicNow())) {
    raiseCounter(totalUnknownBadPacketsDropLimit);
    return;
  }
  offerSample(packetData, captureInfo, session);
}

}  // namespace ixsentry
