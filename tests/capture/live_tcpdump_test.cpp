// The whole capture path with the real tcpdump: frames written onto one end
// of a veth pair, inside a network namespace of the test's own, come out of
// a capture session on the other end as classified records.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "capture/capture_session.h"
#include "capture/capture_test_tools.h"
#include "capture/capture_tool.h"
#include "common/clock.h"

namespace ixsentry {
namespace {

using namespace ixsentry::testing;

std::string realIpProgram() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

Bytes lldpFrom(uint8_t tag) {
  Bytes frame = lldpFrame();
  frame[11] = tag;
  frame[20] = tag;
  return frame;
}

TEST(LiveTcpdump, FramesSentOnAVethArriveAsClassifiedRecords) {
  BadPacketQueue known(100000);
  BadPacketQueue unknown(1000);
  std::string skipReason;
  std::string ended;  // why the session ended, for messages
  bool stoppedByTest = false;

  std::thread([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      skipReason = std::string("cannot make a network namespace: ") + std::strerror(errno);
      return;
    }
    const std::string ip = realIpProgram();
    for (const char* command : {"link add ixs0 type veth peer name ixs1", "link set ixs0 up", "link set ixs1 up",
                                "addr add 206.223.115.10/24 dev ixs1"}) {
      std::string line = ip + " " + command;
      if (ip.empty() || std::system(line.c_str()) != 0) {
        skipReason = "cannot set up the veth pair: " + line;
        return;
      }
    }
    int sender = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (sender < 0) {
      skipReason = std::string("no packet socket: ") + std::strerror(errno);
      return;
    }
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(if_nametoindex("ixs0"));
    to.sll_halen = 6;

    Result<CaptureStream> started = startTCPDump("ixs1");
    if (!started) {
      skipReason = "tcpdump could not be started: " + started.error().message;
      close(sender);
      return;
    }
    CaptureStream stream = std::move(*started);
    const pid_t tool = stream.toolPid();
    std::atomic<bool> sessionOver{false};
    // tcpdump buffers its output, so records arrive in bursts: keep sending
    // until enough have come through, then stop the tool, which flushes.
    std::thread feeder([&] {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      for (uint8_t i = 0; !sessionOver && std::chrono::steady_clock::now() < deadline; ++i) {
        Bytes frame = i % 10 == 0 ? unknownFrame(i) : lldpFrom(i);
        sendto(sender, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        if (known.size() >= 50 && unknown.size() >= 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (!sessionOver) {
        stoppedByTest = true;
        kill(tool, SIGTERM);
      }
    });
    Result<void> session = detectBadPacketsFromPCAPStream(std::move(stream), known, "ixs1", unknown, systemClock());
    ended = session ? "the stream ended cleanly" : session.error().message;
    sessionOver = true;
    feeder.join();
    close(sender);
    if (!stoppedByTest) skipReason = "tcpdump ended by itself (see its message above): " + ended;
  }).join();
  if (!skipReason.empty()) GTEST_SKIP() << skipReason;

  ASSERT_GE(known.size(), 1u) << ended;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  while (auto record = known.tryTake()) {
    EXPECT_EQ(record->TypeOfBad, Label::LLDP);
    ASSERT_EQ(record->FullPacket.size(), 60u);
    Bytes bytes(record->FullPacket.data(), record->FullPacket.data() + 60);
    EXPECT_EQ(bytes, lldpFrom(bytes[11]));
    EXPECT_LT(
        std::abs(record->TimeDetected.unixSeconds - std::chrono::duration_cast<std::chrono::seconds>(now).count()),
        120);
    ASSERT_NE(record->InterfaceAddresses, nullptr);
    EXPECT_NE(std::find(record->InterfaceAddresses->begin(), record->InterfaceAddresses->end(), "206.223.115.10/24"),
              record->InterfaceAddresses->end());
  }
  ASSERT_GE(unknown.size(), 1u);
  std::optional<BadPacket> sample = unknown.tryTake();
  EXPECT_EQ(sample->TypeOfBad, Label::Unknown);
  EXPECT_EQ(sample->InterfacePDBixID, 3814);
  EXPECT_TRUE(waitUntil([] { return childProcesses().empty(); }));
}

}  // namespace
}  // namespace ixsentry
