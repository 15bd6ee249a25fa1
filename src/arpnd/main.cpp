// ixsentry-arpnd: watches ARP and neighbour discovery on the exchange LANs
// and sends each interface's minute to the receiver, or judges a capture
// file offline.
#include <unistd.h>

#include <span>
#include <string>

#include "arpnd/arpnd_options.h"
#include "arpnd/live_sensor.h"
#include "arpnd/offline_run.h"
#include "common/write_all.h"

int main(int argc, char** argv) {
  using namespace ixsentry;
  using namespace ixsentry::arpnd;
  const std::span<const char* const> arguments(const_cast<const char* const*>(argv) + 1,
                                               static_cast<size_t>(argc > 0 ? argc - 1 : 0));
  const CommandLine<ArpndOptions> parsed = parseArpndOptions(arguments);
  if (!parsed) {
    (void)writeAll(STDERR_FILENO, "ixsentry-arpnd: " + parsed.error().message + "\n" + arpndUsage());
    return usageErrorExitStatus;
  }
  if (std::holds_alternative<HelpRequested>(*parsed)) {
    (void)writeAll(STDOUT_FILENO, arpndUsage());
    return 0;
  }
  const ArpndOptions& options = std::get<ArpndOptions>(*parsed);
  if (!options.readFile.empty()) return runOffline(options, STDOUT_FILENO, STDERR_FILENO);
  return runLiveSensor(options, IXSENTRY_VERSION);
}
