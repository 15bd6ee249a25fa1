// The process-wide counters that the statistics log reports. Each is only
// ever raised with an atomic increment.
#pragma once

#include <atomic>
#include <cstdint>

namespace ixsentry {

// Frames that matched any rule, once per frame (classifier).
extern std::atomic<uint64_t> totalIdentifiedBadPackets;
// Unknown samples the collector took into its pcap batch (collector).
extern std::atomic<uint64_t> totalUnknownBadPackets;
// Unknown samples lost because the unknown queue was full (classifier).
extern std::atomic<uint64_t> totalUnknownBadPacketsDropQueue;
// Unknown frames refused by a session's token bucket (classifier).
extern std::atomic<uint64_t> totalUnknownBadPacketsDropLimit;

// Known-bad records counted but not kept for a batch because of the storm
// limits (collector).
extern std::atomic<uint64_t> totalWithheldBadPackets;

inline void raiseCounter(std::atomic<uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

}  // namespace ixsentry
