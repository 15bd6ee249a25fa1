// How much memory the process holds in live heap allocations.
#pragma once

#include <cstdint>

namespace ixsentry {

// Bytes in heap allocations that are allocated and not yet freed: the
// allocator's in-use bytes in its arenas plus its separately mapped large
// blocks. Unlike the resident set size it does not count memory the
// allocator keeps after a free, so it falls again when batches are released.
uint64_t liveHeapBytes();

}  // namespace ixsentry
