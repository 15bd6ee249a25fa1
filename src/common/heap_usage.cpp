#include "common/heap_usage.h"

#include <malloc.h>

namespace ixsentry {

uint64_t liveHeapBytes() {
  struct mallinfo2 info = mallinfo2();
  return static_cast<uint64_t>(info.uordblks) + static_cast<uint64_t>(info.hblkhd);
}

}  // namespace ixsentry
