// Starting the capture tool: the blackhole routes for the experiment
// prefixes, then `tcpdump` with its pcap output on a pipe. Every tool gets a
// waiter thread of its own that reaps it, so no tool is left a zombie, and a
// tool told to stop that is still there a few seconds later is killed, so
// tools that ignore SIGTERM do not pile up.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace ixsentry {

// A running child as its waiter thread and its stream both see it.
struct ToolProcess;

// How a tool is stopped: SIGTERM, then SIGKILL when it has not exited
// `grace` later. The clock and the pause between looks are replaceable so
// that tests need not wait.
struct ToolStopping {
  std::chrono::milliseconds grace{5000};
  std::chrono::milliseconds pollInterval{50};
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The read end of a capture tool's output, owned by the session that reads
// it. Dropping or closing the stream closes the read end and, when the tool
// still runs, sends it SIGTERM; its waiter reaps it. So a session that ends
// early (a malformed record) never leaves a stalled tool behind.
class CaptureStream {
 public:
  CaptureStream() = default;
  // A stream on `fd` with no tool behind it (a capture file, a test pipe).
  // Takes ownership of `fd`.
  static CaptureStream fromDescriptor(int fd);

  CaptureStream(CaptureStream&& other) noexcept;
  CaptureStream& operator=(CaptureStream&& other) noexcept;
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;
  ~CaptureStream();

  // -1 for a stream that was never opened or is closed.
  int descriptor() const { return fd_; }
  // The tool's process id, or -1 when no tool was started.
  pid_t toolPid() const;

  void close();

 private:
  friend Result<CaptureStream> startCaptureTool(const std::vector<std::string>& argv, const ToolStopping& stopping);

  int fd_ = -1;
  std::shared_ptr<ToolProcess> tool_;
};

// The capture filter: broadcast and multicast other than ARP and neighbour
// solicitations, plus ICMP to or from the experiment hosts.
std::string tcpdumpFilter();
// The full argument vector of the capture tool, program name first.
std::vector<std::string> tcpdumpCommand(const std::string& NIC);

// Runs `argv` (program found through PATH) to completion with its input and
// output on the null device. Whether it could be started and how it exited
// is of no interest to the callers.
void runToCompletion(const std::vector<std::string>& argv);

// Starts `argv` (found through PATH) with its standard output on a new pipe,
// its standard error shared with ours and its standard input the null device,
// and a waiter thread that reaps it. Returns the pipe's read end at once.
// Fails, leaving no process or descriptor behind, when the pipe cannot be
// made or the tool cannot be started ("cannot start tcpdump: ...").
Result<CaptureStream> startCaptureTool(const std::vector<std::string>& argv, const ToolStopping& stopping = {});

// Installs the blackhole routes for both experiment prefixes (failures are
// silent: from the second session on the routes exist), then starts tcpdump
// on NIC.
Result<CaptureStream> startTCPDump(const std::string& NIC);

}  // namespace ixsentry
