#include "capture/capture_tool.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/experiment_constants.h"
#include "common/log.h"

extern char** environ;

namespace ixsentry {

struct ToolProcess {
  std::mutex mutex;
  pid_t pid = -1;
  std::string name;
  ToolStopping stopping;
  // Set by the waiter once the tool has exited but before it is reaped: until
  // the reap the process id cannot be reused, so a signal sent while this is
  // false under the mutex always reaches our own tool.
  bool exited = false;

  bool signal(int number) {
    std::lock_guard<std::mutex> lock(mutex);
    if (exited) return false;
    ::kill(pid, number);
    return true;
  }

  bool hasExited() {
    std::lock_guard<std::mutex> lock(mutex);
    return exited;
  }

  // SIGTERM now, and SIGKILL from a thread of its own when the tool is
  // still there after the grace time; the waiter reaps it either way.
  static void stop(const std::shared_ptr<ToolProcess>& tool) {
    if (!tool->signal(SIGTERM)) return;
    try {
      std::thread([tool] { tool->killWhenStillThere(); }).detach();
    } catch (const std::system_error&) {
      // Without a thread to wait the grace time, it is killed at once.
      tool->killWhenStillThere(true);
    }
  }

  void killWhenStillThere(bool now = false) {
    const auto deadline = stopping.now() + stopping.grace;
    while (!now && stopping.now() < deadline) {
      if (hasExited()) return;
      stopping.sleep(stopping.pollInterval);
    }
    if (signal(SIGKILL)) {
      logf("Capture tool %v (pid %v) was still running %v ms after SIGTERM; sent SIGKILL", name, pid,
           stopping.grace.count());
    }
  }
};

namespace {

void waitForExit(const std::shared_ptr<ToolProcess>& tool) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(tool->pid), &info, WEXITED | WNOWAIT) == -1 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> lock(tool->mutex);
    tool->exited = true;
  }
  while (::waitpid(tool->pid, nullptr, 0) == -1 && errno == EINTR) {
  }
}

std::string errnoText(int error) { return std::strerror(error); }

// Starts argv[0] from PATH. Input is the null device; output goes to
// `stdoutFd`, or to the null device together with standard error when
// `stdoutFd` is -1. Signal dispositions and mask are reset, so the child
// behaves the same whatever this process or its calling thread changed.
int spawnFromPath(const std::vector<std::string>& argv, int stdoutFd, pid_t& pid) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  sigset_t emptyMask;
  sigset_t allSignals;
  sigemptyset(&emptyMask);
  sigfillset(&allSignals);
  posix_spawnattr_setsigmask(&attributes, &emptyMask);
  posix_spawnattr_setsigdefault(&attributes, &allSignals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  int result = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return result;
}

}  // namespace

CaptureStream CaptureStream::fromDescriptor(int fd) {
  CaptureStream stream;
  stream.fd_ = fd;
  return stream;
}

CaptureStream::CaptureStream(CaptureStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), tool_(std::move(other.tool_)) {}

CaptureStream& CaptureStream::operator=(CaptureStream&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    tool_ = std::move(other.tool_);
  }
  return *this;
}

CaptureStream::~CaptureStream() { close(); }

pid_t CaptureStream::toolPid() const { return tool_ ? tool_->pid : -1; }

void CaptureStream::close() {
  // The read end goes first: a tool blocked writing into a full pipe then
  // fails its write instead of waiting for ever, even one that ignores the
  // signal below.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (tool_) {
    ToolProcess::stop(tool_);
    tool_.reset();
  }
}

std::string tcpdumpFilter() {
  return std::string("((broadcast or multicast) and not arp and not icmp6[0]=135) or (host ") + experimentIPv4Host +
         " and icmp) or (host " + experimentIPv6Host + " and icmp6)";
}

std::vector<std::string> tcpdumpCommand(const std::string& NIC) {
  return {"tcpdump", "-i", NIC, "-w", "-", tcpdumpFilter()};
}

void runToCompletion(const std::vector<std::string>& argv) {
  pid_t pid = -1;
  if (spawnFromPath(argv, -1, pid) != 0) return;
  while (::waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
  }
}

Result<CaptureStream> startCaptureTool(const std::vector<std::string>& argv, const ToolStopping& stopping) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail("cannot make the capture pipe: " + errnoText(errno));
  CaptureStream stream = CaptureStream::fromDescriptor(ends[0]);
  pid_t pid = -1;
  int spawnError = spawnFromPath(argv, ends[1], pid);
  // Only the child may hold the write end, so the stream ends when it exits.
  ::close(ends[1]);
  if (spawnError != 0) return fail("cannot start " + argv[0] + ": " + errnoText(spawnError));
  auto tool = std::make_shared<ToolProcess>();
  tool->pid = pid;
  tool->name = argv[0];
  tool->stopping = stopping;
  if (!tool->stopping.now) tool->stopping.now = [] { return std::chrono::steady_clock::now(); };
  if (!tool->stopping.sleep)
    tool->stopping.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  try {
    std::thread([tool] { waitForExit(tool); }).detach();
  } catch (const std::system_error& failure) {
    // Without a waiter nobody would reap it: stop it and reap it here.
    ::kill(pid, SIGTERM);
    while (::waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
    }
    return fail(std::string("cannot start the capture tool's waiter: ") + failure.what());
  }
  stream.tool_ = std::move(tool);
  return stream;
}

Result<CaptureStream> startTCPDump(const std::string& NIC) {
  runToCompletion({"ip", "route", "add", "blackhole", experimentIPv4Prefix});
  runToCompletion({"ip", "route", "add", "blackhole", experimentIPv6Prefix});
  return startCaptureTool(tcpdumpCommand(NIC));
}

}  // namespace ixsentry
