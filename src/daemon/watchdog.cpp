#include "daemon/watchdog.h"

#include <unistd.h>

#include <chrono>

#include "common/heap_usage.h"
#include "common/log.h"

namespace ixsentry {

void watchRAMLimit(const std::function<uint64_t()>& readLiveHeap, const Clock& clock,
                   const std::function<void(int status)>& endProcess) {
  logf("Enforcing a 100MB limit on this processing");
  while (readLiveHeap() <= ramLimitBytes) {
    clock.sleepFor(std::chrono::seconds(1));
  }
  logf("RAM usage too high, ending process");
  endProcess(1);
}

void enforceRAMLimit() {
  // _exit rather than std::exit: std::exit would run static destructors and
  // atexit handlers while the capture workers and upload tasks keep running
  // on objects being torn down. _exit ends every thread at once and flushes
  // nothing; the log line above has already gone out, since the log writes
  // each line straight to the descriptor.
  watchRAMLimit(liveHeapBytes, systemClock(), [](int status) { ::_exit(status); });
  ::_exit(1);
}

}  // namespace ixsentry
