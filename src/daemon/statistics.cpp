#include "daemon/statistics.h"

#include <chrono>

#include "common/counters.h"
#include "common/log.h"

namespace ixsentry {
namespace {

constexpr uint64_t intervalSeconds = 10;

}  // namespace

void StatisticsLogger::logNextInterval() {
  clock_.sleepFor(std::chrono::seconds(intervalSeconds));

  // Four separate loads, not one snapshot: an event raised between them shows
  // in this line or the next, never in both and never in neither.
  uint64_t identified = counters_.identified->load();
  uint64_t unknown = counters_.unknown->load();
  uint64_t dropQueue = counters_.dropQueue->load();
  uint64_t dropLimit = counters_.dropLimit->load();

  uint64_t identifiedDelta = identified - lastTotalIdentifiedBadPackets;
  uint64_t unknownDelta = unknown - lastTotalUnknownBadPackets;
  uint64_t dropQueueDelta = dropQueue - lastTotalUnknownBadPacketsDropQueue;
  uint64_t dropLimitDelta = dropLimit - lastTotalUnknownBadPacketsDropLimit;

  // The rates assume the interval was exactly ten seconds; the drops are
  // shown as counts.
  logf("Identified %d (%d/s) | Unknown %d (%d/s) (Drops Q: %d / L: %d)", identifiedDelta,
       identifiedDelta / intervalSeconds, unknownDelta, unknownDelta / intervalSeconds, dropQueueDelta, dropLimitDelta);

  lastTotalIdentifiedBadPackets = identified;
  lastTotalUnknownBadPackets = unknown;
  lastTotalUnknownBadPacketsDropQueue = dropQueue;
  lastTotalUnknownBadPacketsDropLimit = dropLimit;

  if (counters_.withheld != nullptr) {
    uint64_t withheld = counters_.withheld->load();
    if (withheld != lastTotalWithheldBadPackets) {
      logf("Withheld %d known bad packets over the storm limits", withheld - lastTotalWithheldBadPackets);
    }
    lastTotalWithheldBadPackets = withheld;
  }
}

void printCounts() {
  StatisticsLogger logger(systemClock(),
                          {&totalIdentifiedBadPackets, &totalUnknownBadPackets, &totalUnknownBadPacketsDropQueue,
                           &totalUnknownBadPacketsDropLimit, &totalWithheldBadPackets});
  for (;;) logger.logNextInterval();
}

}  // namespace ixsentry
