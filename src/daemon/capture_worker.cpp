#include "daemon/capture_worker.h"

#include "capture/capture_session.h"
#include "capture/capture_tool.h"

namespace ixsentry {

namespace {

void runOneSession(const std::string& NIC, BadPacketQueue& badpackets, BadPacketQueue& unknownpackets,
                   const Clock& clock) {
  // Why a tool did not start or its session ended is of no use here:
  // whatever it was, the remedy is the same fresh start after the pause, and
  // the tool's own complaints already reached standard error.
  if (Result<CaptureStream> tcpdumpPipe = startTCPDump(NIC)) {
    (void)detectBadPacketsFromPCAPStream(std::move(*tcpdumpPipe), badpackets, NIC, unknownpackets, clock);
  }
  clock.sleepFor(pauseBetweenSessions);
}

}  // namespace

void runCaptureSessions(const std::string& NIC, BadPacketQueue& badpackets, BadPacketQueue& unknownpackets,
                        const Clock& clock, size_t sessions) {
  for (size_t i = 0; i < sessions; ++i) runOneSession(NIC, badpackets, unknownpackets, clock);
}

void captureWorker(std::string NIC, BadPacketQueue& badpackets, BadPacketQueue& unknownpackets) {
  for (;;) runOneSession(NIC, badpackets, unknownpackets, systemClock());
}

}  // namespace ixsentry
