// The daemon's start-up: load the exchange table, auto-detect the exchange
// interfaces, read the command line, make the queues, start the watchdog, the
// statistics log and one capture worker per interface, then run the collector
// on the calling thread.
#pragma once

namespace ixsentry {

// Never returns: the process ends on a help request or option error (status 0
// or 2), by the watchdog (status 1), or by a signal from outside.
[[noreturn]] void runDaemon(int argc, char** argv);

}  // namespace ixsentry
