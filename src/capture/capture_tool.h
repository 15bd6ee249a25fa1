// Starting the capture tool: the blackhole routes for the experiment
// prefixes, then `tcpdump` with its pcap output on a pipe. Every tool gets a
// waiter thread of its own that reaps it, so no tool is left a zombie.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace ixsentry {

// A running child as its waiter thread and its stream both see it.
struct ToolProcess;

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
  friend Result<CaptureStream> startCaptureTool(const std::vector<std::string>& argv);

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
Result<CaptureStream> startCaptureTool(const std::vector<std::string>& argv);

// Installs the blackhole routes for both experiment prefixes (failures are
// silent: from the second session on the routes exist), then starts tcpdump
// on NIC.
Result<CaptureStream> startTCPDump(const std::string& NIC);

}  // namespace ixsentry
