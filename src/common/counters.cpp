#include "common/counters.h"

namespace ixsentry {

std::atomic<uint64_t> totalIdentifiedBadPackets{0};
std::atomic<uint64_t> totalUnknownBadPackets{0};
std::atomic<uint64_t> totalUnknownBadPacketsDropQueue{0};
std::atomic<uint64_t> totalUnknownBadPacketsDropLimit{0};
std::atomic<uint64_t> totalWithheldBadPackets{0};

}  // namespace ixsentry
