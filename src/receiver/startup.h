// The receiver's start-up: read the command line, open the store, load the
// member export, start the pruner and the incidents' sweep, set up and bind
// the server, start the notifications and the signal thread, then serve on
// the calling thread until a stop signal.
#pragma once

namespace ixsentry::receiver {

// The process's exit status: 0 after a help request or a stop signal, 2 for
// an option error, 1 when the receiver could not start or serve.
int runReceiver(int argc, char** argv);

}  // namespace ixsentry::receiver
