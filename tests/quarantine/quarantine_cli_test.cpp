// The ixsentry-quarantine program itself and the libraries it opens only
// when needed: a run over a file that does not post loads neither libcurl
// nor libpcap, and a run that posts opens libcurl then and sends the report.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "capture/capture_test_tools.h"
#include "support/frame_builder.h"
#include "support/temp_directory.h"

extern char** environ;

namespace ixsentry {
namespace {

using namespace ixsentry::testing;

class QuarantineProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // One unicast frame from the member: a passing run.
    StreamBuilder stream;
    stream.header();
    stream.record(1'765'000'000, 0,
                  paddedToMinimum(
                      ethernetFrame(mac("02:00:5e:10:00:02"), mac("02:00:5e:10:00:01"), 0x0800,
                                    ipv4Packet(1, ipv4("206.223.115.78"), ipv4("206.223.115.77"), icmpEchoRequest()))));
    std::ofstream(capture_, std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.bytes.data()), std::streamsize(stream.bytes.size()));
  }

  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::vector<std::string> arguments(const std::vector<std::string>& more) const {
    std::vector<std::string> all = {"--read", capture_,         "--mac",  "02:00:5e:10:00:01",
                                    "--ipv4", "206.223.115.78", "--json", report_};
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }

  // Starts the program with `extraEnvironment` added to this process's.
  pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& extraEnvironment = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errors_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv{const_cast<char*>(QUARANTINE_PROGRAM)};
    for (const std::string& argument : args) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** variable = environ; *variable != nullptr; ++variable) envp.push_back(*variable);
    for (const std::string& variable : extraEnvironment) envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, QUARANTINE_PROGRAM, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  static int finish(pid_t pid) {
    int wstatus = 0;
    if (pid <= 0 || waitpid(pid, &wstatus, 0) != pid || !WIFEXITED(wstatus)) return -1;
    return WEXITSTATUS(wstatus);
  }

  test_support::TempDirectory temp_{"ixsentry-quarantine-cli-test"};
  std::string capture_ = temp_.path() + "/capture.pcap";
  std::string report_ = temp_.path() + "/report.json";
  std::string errors_ = temp_.path() + "/errors";
};

TEST_F(QuarantineProgram, ARunOverAFileThatDoesNotPostLoadsNeitherLibcurlNorLibpcap) {
  // The dynamic loader names every library it opens.
  const int status = finish(start(arguments({}), {"LD_DEBUG=files"}));
  EXPECT_EQ(status, 0);
  const std::string loaded = readFile(errors_);
  EXPECT_NE(loaded.find("file=libc.so.6"), std::string::npos) << loaded;
  // With the sanitizers the compiler links their runtimes with every
  // library it is given marked as needed, so such a build loads them all at
  // start whatever the program calls: only other builds can show this.
  if (loaded.find("file=libasan.so") != std::string::npos || loaded.find("file=libtsan.so") != std::string::npos) {
    GTEST_SKIP() << "a sanitizer build marks every library it links as needed";
  }
  EXPECT_EQ(loaded.find("libcurl"), std::string::npos) << loaded;
  EXPECT_EQ(loaded.find("libpcap"), std::string::npos) << loaded;
}

// Reads one request from `connection`: its head, then as many body bytes as
// it announces. Empty when it does not arrive within a few seconds.
std::string readRequest(int connection) {
  std::string request;
  size_t bodyAt = std::string::npos, length = 0;
  char chunk[4096];
  for (;;) {
    if (bodyAt != std::string::npos && request.size() >= bodyAt + length) return request;
    pollfd ready{connection, POLLIN, 0};
    if (::poll(&ready, 1, 10'000) != 1) return {};
    const ssize_t got = ::read(connection, chunk, sizeof chunk);
    if (got <= 0) return {};
    request.append(chunk, static_cast<size_t>(got));
    if (bodyAt == std::string::npos && (bodyAt = request.find("\r\n\r\n")) != std::string::npos) {
      bodyAt += 4;
      const size_t field = request.find("Content-Length: ");
      if (field == std::string::npos || field > bodyAt) return {};
      length = std::stoul(request.substr(field + 16));
    }
  }
}

TEST_F(QuarantineProgram, APostingRunOpensTheHttpClientAndSendsTheReport) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/quarantine-runs";

  const pid_t pid = start(arguments({"--post", url}));
  pollfd ready{listener, POLLIN, 0};
  std::string request;
  if (::poll(&ready, 1, 10'000) == 1) {
    const int connection = ::accept(listener, nullptr, nullptr);
    request = readRequest(connection);
    const std::string answer = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(::write(connection, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    ::close(connection);
  }
  ::close(listener);
  EXPECT_EQ(finish(pid), 0);
  EXPECT_EQ(readFile(errors_), "");

  ASSERT_NE(request.find("\r\n\r\n"), std::string::npos) << request;
  EXPECT_EQ(request.rfind("POST /quarantine-runs HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("Content-Type: application/json\r\n"), std::string::npos) << request;
  EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), readFile(report_));
}

}  // namespace
}  // namespace ixsentry
