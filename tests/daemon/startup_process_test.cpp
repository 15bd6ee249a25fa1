// Start-up as the user sees it: the real daemon binary, its standard error
// and its exit status. The daemon's workers run `ip route add blackhole` and
// `tcpdump`, so every run gets a PATH whose first entry holds stand-in
// scripts that only note their arguments, and, where the test may, a network
// namespace of its own; the host's routes are never touched.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_directory.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Long enough for a slow sanitizer build; only a guard against hanging.
constexpr auto outputDeadline = std::chrono::seconds(60);

class StandInTools {
 public:
  StandInTools() {
    writeScript("ip", "exit 0\n");
    // Notes its arguments, one call per line, each argument followed by '|'.
    writeScript("tcpdump", "for a in \"$@\"; do printf '%s|' \"$a\"; done >> '" + callLog() + "'\necho >> '" +
                               callLog() + "'\nexit 0\n");
  }
  std::string path() const { return dir_.string() + ":/usr/bin:/bin"; }
  std::string callLog() const { return (dir_ / "tcpdump-calls").string(); }

 private:
  void writeScript(const std::string& name, const std::string& body) {
    fs::path file = dir_ / name;
    std::ofstream(file) << "#!/bin/sh\n" << body;
    fs::permissions(file, fs::perms::owner_all);
  }
  ixsentry::test_support::TempDirectory temp_{"ixsentry-startup"};
  fs::path dir_ = temp_.path();
};

class DaemonProcess {
 public:
  DaemonProcess(const std::vector<std::string>& arguments, const StandInTools& tools) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind("PATH=", 0) != 0) environment.emplace_back(*e);
    }
    environment.push_back("PATH=" + tools.path());
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> args = {IXSENTRY_DAEMON_PATH};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    if (pipe(fds) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);  // its own group, so the test can end it with its children
      dup2(fds[1], STDERR_FILENO);
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, STDIN_FILENO);
      dup2(devnull, STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      // A private network namespace where we are allowed one; the stand-in
      // tools already keep the host's routes safe where we are not.
      (void)unshare(CLONE_NEWNET);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    setpgid(pid_, pid_);
    close(fds[1]);
    stderr_ = fds[0];
  }

  ~DaemonProcess() {
    if (!reaped_) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(stderr_);
  }

  // Reads standard error until `done` holds for what was read, the stream
  // ends, or the deadline passes; gives what was read.
  const std::string& readUntil(const std::function<bool(const std::string&)>& done) {
    auto deadline = std::chrono::steady_clock::now() + outputDeadline;
    while (!done(output_) && !ended_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{stderr_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      ssize_t n = read(stderr_, buffer, sizeof buffer);
      if (n <= 0) {
        ended_ = true;
      } else {
        output_.append(buffer, static_cast<size_t>(n));
      }
    }
    return output_;
  }

  // Reads to the end of standard error and gives the exit status, or -1 when
  // the process did not exit normally in time.
  int waitForExit() {
    readUntil([](const std::string&) { return false; });
    int status = 0;
    for (auto deadline = std::chrono::steady_clock::now() + outputDeadline;
         std::chrono::steady_clock::now() < deadline;) {
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        reaped_ = true;
        kill(-pid_, SIGKILL);  // anything it left behind in its group
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(10'000);
    }
    return -1;
  }

  bool stillRunning() {
    int status = 0;
    return waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
  int stderr_ = -1;
  bool ended_ = false;
  bool reaped_ = false;
  std::string output_;
};

size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

const char* const optionLines[] = {
    "  -http.endpoint string\n    \twhere to send resutls (default \"http://127.0.0.1:9990/strayframes\")\n",
    "  -http.endpoint-unknown string\n    \twhere to send unknown pcaps (default "
    "\"http://127.0.0.1:9990/strayframes-unknown\")\n",
    "  -interfaces string\n    \tWhat interfaces to spawm tcpdump on",
};

TEST(DaemonStartup, HelpPrintsTheUsageAndExitsZero) {
  StandInTools tools;
  DaemonProcess daemon({"-h", "-bogus"}, tools);
  int status = daemon.waitForExit();
  const std::string& output = daemon.readUntil([](const std::string&) { return true; });
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("Usage of ixsentry:\n"), std::string::npos) << output;
  for (const char* line : optionLines) EXPECT_NE(output.find(line), std::string::npos) << line;
  EXPECT_EQ(output.find("flag provided"), std::string::npos);
  EXPECT_EQ(output.find("Listening on"), std::string::npos);
}

TEST(DaemonStartup, UnknownOptionNamesItThenPrintsTheUsageAndExitsTwo) {
  StandInTools tools;
  DaemonProcess daemon({"-interfaces", "a", "-bogus"}, tools);
  int status = daemon.waitForExit();
  const std::string& output = daemon.readUntil([](const std::string&) { return true; });
  EXPECT_EQ(status, 2) << output;
  EXPECT_NE(output.find("flag provided but not defined: -bogus\nUsage of ixsentry:\n"), std::string::npos) << output;
  for (const char* line : optionLines) EXPECT_NE(output.find(line), std::string::npos) << line;
  EXPECT_EQ(output.find("Listening on"), std::string::npos);
}

TEST(DaemonStartup, StartsOneWorkerPerListedNameInOrderAndMasksTheEndpointPassword) {
  StandInTools tools;
  DaemonProcess daemon({"-interfaces", "a,,b", "-http.endpoint", "http://user:secret@127.0.0.1:1/strayframes",
                        "-http.endpoint-unknown", "http://user:secret@127.0.0.1:1/unknown"},
                       tools);
  const std::string shown = " and submitting to http://user:xxxxx@127.0.0.1:1/strayframes\n";
  const std::string lineA = "Listening on a" + shown;
  const std::string lineEmpty = "Listening on " + shown;
  const std::string lineB = "Listening on b" + shown;
  const std::string& output =
      daemon.readUntil([&](const std::string& text) { return text.find(lineB) != std::string::npos; });

  ASSERT_EQ(countOf(output, "Listening on "), 3u) << output;
  size_t atA = output.find(lineA);
  size_t atEmpty = output.find(lineEmpty);
  size_t atB = output.find(lineB);
  ASSERT_NE(atA, std::string::npos) << output;
  ASSERT_NE(atEmpty, std::string::npos) << output;
  ASSERT_NE(atB, std::string::npos) << output;
  EXPECT_LT(atA, atEmpty);
  EXPECT_LT(atEmpty, atB);
  EXPECT_EQ(output.find("secret"), std::string::npos) << output;

  // Each worker starts its own capture tool, the empty name included.
  std::string calls;
  for (auto deadline = std::chrono::steady_clock::now() + outputDeadline; std::chrono::steady_clock::now() < deadline;
       usleep(50'000)) {
    calls = readFile(tools.callLog());
    if (calls.find("-i|a|") != std::string::npos && calls.find("-i||") != std::string::npos &&
        calls.find("-i|b|") != std::string::npos) {
      break;
    }
  }
  EXPECT_NE(calls.find("-i|a|"), std::string::npos) << calls;
  EXPECT_NE(calls.find("-i||"), std::string::npos) << calls;
  EXPECT_NE(calls.find("-i|b|"), std::string::npos) << calls;

  // The daemon serves until it is stopped from outside.
  EXPECT_TRUE(daemon.stillRunning());
}

}  // namespace
