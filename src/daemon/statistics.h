// The statistics log: one line every ten seconds with what the capture side
// and the collector did in that interval.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/clock.h"

namespace ixsentry {

// Task body; never returns.
[[noreturn]] void printCounts();

// The four counters the statistics line reports, in the order they are read.
struct StatisticsCounters {
  const std::atomic<uint64_t>* identified = nullptr;
  const std::atomic<uint64_t>* unknown = nullptr;
  const std::atomic<uint64_t>* dropQueue = nullptr;
  const std::atomic<uint64_t>* dropLimit = nullptr;
  // Reported on a line of its own, only for intervals that withheld any.
  const std::atomic<uint64_t>* withheld = nullptr;
};

// The statistics logger's state: the counter values at its previous line.
class StatisticsLogger {
 public:
  StatisticsLogger(const Clock& clock, StatisticsCounters counters) : clock_(clock), counters_(counters) {}

  // Sleeps 10 seconds, then logs what changed since the previous line. The
  // pause comes first and starts only after a line is out, so lines drift
  // slowly later against the clock.
  void logNextInterval();

 private:
  const Clock& clock_;
  StatisticsCounters counters_;
  uint64_t lastTotalIdentifiedBadPackets = 0;
  uint64_t lastTotalUnknownBadPackets = 0;
  uint64_t lastTotalUnknownBadPacketsDropQueue = 0;
  uint64_t lastTotalUnknownBadPacketsDropLimit = 0;
  uint64_t lastTotalWithheldBadPackets = 0;
};

}  // namespace ixsentry
