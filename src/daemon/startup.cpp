#include "daemon/startup.h"

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "common/bounded_queue.h"
#include "common/log.h"
#include "common/url_redaction.h"
#include "daemon/capture_worker.h"
#include "daemon/options.h"
#include "daemon/statistics.h"
#include "daemon/watchdog.h"
#include "exchanges/exchange_table.h"
#include "upload/collector.h"
#include "upload/curl_poster.h"
#include "wire/bad_packet.h"

namespace ixsentry {

namespace {

// Starts a task that lives as long as the process. A daemon that cannot start
// one of its tasks cannot do its job, so it says why and ends with status 1
// rather than aborting on an uncaught exception.
template <typename Function, typename... Args>
void startDetachedTask(std::string_view what, Function&& function, Args&&... args) {
  try {
    std::thread(std::forward<Function>(function), std::forward<Args>(args)...).detach();
  } catch (const std::exception& error) {
    logf("cannot start %v: %v", what, error.what());
    std::exit(1);
  }
}

}  // namespace

void runDaemon(int argc, char** argv) {
  // The exchange table is read by auto-detection below and, later, by every
  // capture session; building it here, before any thread exists, means it is
  // only ever read afterwards.
  ixpCSVranges();

  // libcurl's global set-up is not thread-safe, so it runs before any thread
  // exists. Should it fail, each upload says so when it fails; the capture
  // side is still worth running.
  if (!initHttpClient()) logf("cannot initialise the HTTP client: every upload will fail");

  // Auto-detection runs on every start because its result is the default of
  // -interfaces, which the usage text shows; so its failure line can come
  // out even ahead of a help text.
  const std::string detectedInterfaces = autoDetectIXPInterfaces();
  const CommandLineOptions options = parseCommandLineOrExit(argc, argv, detectedInterfaces);

  // Both queues share one hub so the collector can wait on the two at once.
  // They live in this frame, which is never left: runCollector does not
  // return and an exit does not unwind it, so the detached workers can use
  // them until the process ends.
  auto hub = std::make_shared<EventHub>();
  BadPacketQueue badpackets(knownBadQueueCapacity, hub);
  BadPacketQueue unknownpackets(unknownQueueCapacity, hub);

  startDetachedTask("the memory watchdog", enforceRAMLimit);
  startDetachedTask("the statistics log", printCounts);

  const std::string shownEndpoint = redactedURL(options.targetSubmissionEndpoint);
  for (const std::string& interfaceNIC : splitInterfaceList(options.targetInterfaces)) {
    logf("Listening on %v and submitting to %v", interfaceNIC, shownEndpoint);
    // std::thread copies its arguments, so each worker owns its own name.
    startDetachedTask("a capture worker", captureWorker, interfaceNIC, std::ref(badpackets), std::ref(unknownpackets));
  }

  runCollector(badpackets, unknownpackets, options.targetSubmissionEndpoint, options.targetUnkSubmissionEndpoint);
}

}  // namespace ixsentry
