// Capture sessions end to end on fixture streams and stand-in capture tools:
// what reaches the queues, why a session ends, the exact commands run, and
// that no tool outlives its session.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "capture/capture_session.h"
#include "capture/capture_test_tools.h"
#include "capture/capture_tool.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace ixsentry {
namespace {

using namespace ixsentry::testing;

struct SessionRun {
  Result<void> ended;
  std::vector<BadPacket> known;
  std::vector<BadPacket> unknown;
};

std::vector<BadPacket> drain(BadPacketQueue& queue) {
  std::vector<BadPacket> out;
  while (auto item = queue.tryTake()) out.push_back(std::move(*item));
  return out;
}

SessionRun runSession(CaptureStream stream, const std::string& nic = "ixs-absent0") {
  BadPacketQueue known(100);
  BadPacketQueue unknown(100);
  ManualClock clock;
  SessionRun run;
  run.ended = detectBadPacketsFromPCAPStream(std::move(stream), known, nic, unknown, clock);
  run.known = drain(known);
  run.unknown = drain(unknown);
  return run;
}

SessionRun runSessionOn(const Bytes& stream, const std::string& nic = "ixs-absent0") {
  return runSession(CaptureStream::fromDescriptor(descriptorWithBytes(stream)), nic);
}

// How a session ended, for failure messages.
std::string endOf(const Result<void>& ended) { return ended ? "ended cleanly" : ended.error().message; }

// The stream of a tool that must have started.
CaptureStream started(Result<CaptureStream> stream) {
  if (stream) return std::move(*stream);
  ADD_FAILURE() << stream.error().message;
  return {};
}

Bytes bytesOf(const SharedBytes& shared) { return Bytes(shared.data(), shared.data() + shared.size()); }

TEST(CaptureSession, HandsEveryRecordToTheClassifierInStreamOrder) {
  StreamBuilder s{true, {}};
  s.header(nanoMagic)
      .record(1'700'000'000, 5, lldpFrame())
      .record(1'700'000'001, 6, unknownFrame(9))
      .record(1'700'000'002, 7, lldpFrame(), 1500);
  SessionRun run = runSessionOn(s.bytes);

  ASSERT_EQ(run.known.size(), 2u);
  EXPECT_EQ(run.known[0].TypeOfBad, Label::LLDP);
  EXPECT_EQ(run.known[0].SourceMAC, (MACAddress{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
  EXPECT_EQ(bytesOf(run.known[0].FullPacket), lldpFrame());
  EXPECT_EQ(run.known[0].TimeDetected, (CaptureTime{1'700'000'000, 5, 0}));
  EXPECT_EQ(run.known[1].TimeDetected, (CaptureTime{1'700'000'002, 7, 0}));
  // Two records never share a frame buffer.
  EXPECT_NE(run.known[0].FullPacket.data(), run.known[1].FullPacket.data());
  // An interface the host does not have: an empty (not absent) address list.
  ASSERT_NE(run.known[0].InterfaceAddresses, nullptr);
  EXPECT_TRUE(run.known[0].InterfaceAddresses->empty());

  ASSERT_EQ(run.unknown.size(), 1u);
  EXPECT_EQ(run.unknown[0].TypeOfBad, Label::Unknown);
  EXPECT_EQ(bytesOf(run.unknown[0].FullPacket), unknownFrame(9));
  EXPECT_EQ(run.unknown[0].InterfacePDBixID, 0);
  EXPECT_TRUE(run.ended.has_value()) << endOf(run.ended);
}

// However a stream ends, the session returns the reason, and what was read
// before the fault stays handed on.
TEST(CaptureSession, EndsWithTheErrorOfTheStream) {
  StreamBuilder good;
  good.header().record(1, 0, lldpFrame());
  struct Case {
    const char* name;
    Bytes stream;
    size_t knownBefore;
    const char* errorPart;  // null: the stream ended cleanly
  };
  const Case cases[] = {
      {"header only", StreamBuilder{}.header().bytes, 0, nullptr},
      {"minor version 3", StreamBuilder{}.header(microMagic, 65535, 2, 3).bytes, 0, "version"},
      {"ends after the second record", StreamBuilder{good}.record(2, 0, lldpFrame()).raw({}).bytes, 2, nullptr},
      {"cut inside the second record",
       [&] {
         Bytes b = StreamBuilder{good}.record(2, 0, lldpFrame()).bytes;
         b.resize(b.size() - 10);
         return b;
       }(),
       1, "record data"},
      {"snap length 0", StreamBuilder{}.header(microMagic, 0).record(1, 0, lldpFrame()).bytes, 0, "snap length"},
      {"empty stream", {}, 0, "empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRun run = runSessionOn(c.stream);
    EXPECT_EQ(run.known.size(), c.knownBefore);
    if (c.errorPart == nullptr) {
      EXPECT_TRUE(run.ended.has_value()) << endOf(run.ended);
    } else {
      ASSERT_FALSE(run.ended.has_value());
      EXPECT_NE(run.ended.error().message.find(c.errorPart), std::string::npos) << run.ended.error().message;
    }
  }
  SessionRun noStream = runSession(CaptureStream{});
  EXPECT_EQ(endOf(noStream.ended), "no capture stream");
}

const char* const expectedFilter =
    "((broadcast or multicast) and not arp and not icmp6[0]=135) or (host 198.51.100.42 and icmp) or "
    "(host 2001:db8:ee00::42 and icmp6)";

TEST(CaptureTool, RunsTheRouteCommandsThenTcpdumpWithExactlyItsFiveArguments) {
  StandInTools tools;
  StreamBuilder s;
  s.header().record(1, 0, lldpFrame());
  tools.tcpdumpWriting(s.bytes);
  SessionRun run = runSession(started(startTCPDump("eth7")), "eth7");
  ASSERT_EQ(run.known.size(), 1u) << endOf(run.ended);

  const std::vector<std::vector<std::string>> expected = {
      {"ip", "route", "add", "blackhole", "198.51.100.0/24"},
      {"ip", "route", "add", "blackhole", "2001:db8:ee00::/40"},
      {"tcpdump", "-i", "eth7", "-w", "-", expectedFilter},
  };
  EXPECT_EQ(tools.calls(), expected);
  EXPECT_EQ(tcpdumpCommand(""), (std::vector<std::string>{"tcpdump", "-i", "", "-w", "-", expectedFilter}));
}

std::map<int, std::string> descriptorsOf(const std::string& fdDir) {
  std::map<int, std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(fdDir)) {
    std::error_code error;
    out[std::stoi(entry.path().filename())] = std::filesystem::read_symlink(entry.path(), error).string();
  }
  return out;
}

// Input from the null device, output on the pipe, standard error shared, and
// no pipe of ours besides: not the read end of its own pipe (the stream would
// never end) nor another session's.
TEST(CaptureTool, TheToolGetsOnlyItsOwnEndOfItsOwnPipe) {
  StandInTools tools;
  tools.tcpdumpWriting(StreamBuilder{}.header().bytes, "exec /bin/sleep 60");
  // Pipes this process got from whoever started it may be passed on; only
  // pipes of its own making must not be.
  std::set<std::string> inheritedPipes;
  for (const auto& [number, target] : descriptorsOf("/proc/self/fd")) {
    if (target.rfind("pipe:", 0) == 0) inheritedPipes.insert(target);
  }
  CaptureStream other = started(startTCPDump("eth6"));
  CaptureStream stream = started(startTCPDump("eth7"));
  const std::string toolDir = "/proc/" + std::to_string(stream.toolPid());
  ASSERT_TRUE(waitUntil([&] {
    std::string comm;
    std::getline(std::ifstream(toolDir + "/comm"), comm);
    return comm == "sleep";
  }));
  std::map<int, std::string> fds = descriptorsOf(toolDir + "/fd");
  EXPECT_EQ(fds[0], "/dev/null");
  EXPECT_EQ(fds[1].rfind("pipe:", 0), 0u) << fds[1];
  EXPECT_EQ(fds[2], descriptorsOf("/proc/self/fd")[2]);
  for (const auto& [number, what] : fds) {
    if (number > 2 && what.rfind("pipe:", 0) == 0) {
      EXPECT_TRUE(inheritedPipes.count(what)) << number << " " << what;
    }
  }
  stream.close();
  other.close();
  EXPECT_TRUE(waitUntil([] { return childProcesses().empty(); }));
}

TEST(CaptureTool, AMissingTcpdumpFailsToStartAndLeavesNothingBehind) {
  StandInTools tools;
  tools.hideRealPrograms();
  const size_t descriptorsBefore = openDescriptorCount();
  Result<CaptureStream> stream = startTCPDump("eth7");
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().message.rfind("cannot start tcpdump: ", 0), 0u) << stream.error().message;
  EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
  EXPECT_EQ(tools.calls().size(), 2u);  // the route commands still ran
  EXPECT_TRUE(childProcesses().empty());
}

// A session that ends while its tool still runs (here: on a malformed
// record) stops the tool, and the waiter reaps it.
TEST(CaptureTool, ATooLongRecordEndsTheSessionAndStopsTheStillRunningTool) {
  StandInTools tools;
  StreamBuilder s;
  s.header(microMagic, 20).record(1, 0, lldpFrame());
  tools.tcpdumpWriting(s.bytes, "exec /bin/sleep 60");
  CaptureStream stream = started(startTCPDump("eth7"));
  const pid_t tool = stream.toolPid();
  ASSERT_GT(tool, 0);
  SessionRun run = runSession(std::move(stream), "eth7");
  EXPECT_NE(endOf(run.ended).find("snap length"), std::string::npos) << endOf(run.ended);
  EXPECT_TRUE(waitUntil([] { return childProcesses().empty(); })) << "tool " << tool << " still there";
}

// Stopping a tool: SIGTERM, and SIGKILL for one still there after the grace
// time. The grace time passes on a clock that each pause moves on by its
// length, so the test waits only for the processes themselves.
TEST(CaptureTool, AToolStillRunningAfterTheGraceTimeIsKilledAndReaped) {
  struct Case {
    const char* what;
    const char* script;  // says "ready" once its signals are set up
    bool killed;
  };
  for (const Case& c : std::vector<Case>{
           {"a tool that ignores SIGTERM", "trap '' TERM; echo ready; exec sleep 600", true},
           {"a tool that stops on SIGTERM", "echo ready; exec sleep 600", false},
       }) {
    testing::LogCapture log;
    // Shared with the thread that waits out the grace time, which may look
    // at the clock once more after the tool is gone.
    auto fakeMillis = std::make_shared<std::atomic<int64_t>>(0);
    const auto start = std::chrono::steady_clock::now();
    ToolStopping stopping;
    stopping.grace = std::chrono::seconds(5);
    stopping.now = [fakeMillis, start] { return start + std::chrono::milliseconds(fakeMillis->load()); };
    stopping.sleep = [fakeMillis](std::chrono::milliseconds pause) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      *fakeMillis += pause.count() / 5;
    };
    CaptureStream stream = started(startCaptureTool({"sh", "-c", c.script}, stopping));
    char ready[6] = {};
    ASSERT_EQ(read(stream.descriptor(), ready, sizeof ready), 6) << c.what;
    stream.close();
    EXPECT_TRUE(waitUntil([] { return childProcesses().empty(); })) << c.what << ": not reaped";
    const std::vector<std::string> messages = log.messages();
    const auto killLines = std::count_if(messages.begin(), messages.end(), [](const std::string& message) {
      return message.find("after SIGTERM; sent SIGKILL") != std::string::npos;
    });
    EXPECT_EQ(killLines, c.killed ? 1 : 0) << c.what;
    if (c.killed) {
      EXPECT_GE(fakeMillis->load(), 5000) << "killed only after the grace time";
    }
  }
}

// Records that a tool wrote before it exited are still read: the stream ends
// when the last writer is gone, not when the waiter notices the exit.
TEST(CaptureTool, ReadsEverythingAToolWroteBeforeItExited) {
  StandInTools tools;
  StreamBuilder s;
  s.header();
  for (uint8_t i = 0; i < 200; ++i) s.record(i, 0, lldpFrame());
  tools.tcpdumpWriting(s.bytes);
  BadPacketQueue known(1000);
  BadPacketQueue unknown(10);
  ManualClock clock;
  CaptureStream stream = started(startTCPDump("eth7"));
  // Let the tool finish and be reaped before reading a byte.
  ASSERT_TRUE(waitUntil([] { return childProcesses().empty(); }));
  Result<void> ended = detectBadPacketsFromPCAPStream(std::move(stream), known, "eth7", unknown, clock);
  EXPECT_EQ(known.size(), 200u) << endOf(ended);
  EXPECT_TRUE(ended.has_value()) << endOf(ended);
}

// --- Interface setup, against real interfaces in a network namespace -------

std::string realIpProgram() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

struct InterfaceCase {
  const char* name;
  std::vector<std::string> addCommands;  // arguments of `ip`, run in order
  std::vector<std::string> addresses;    // expected, in the kernel's order
  int64_t exchange;
};

// Runs one session in a network namespace of its own (a thread that left
// the host's namespace) on a veth interface set up by `setup`, and returns
// the sample of one unknown frame, which carries the session's view of the
// interface. Sets `skipReason` when namespaces cannot be used here.
std::optional<BadPacket> sampleFromFreshNamespace(const std::vector<std::string>& setup, std::string& skipReason) {
  std::optional<BadPacket> sample;
  std::thread([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      skipReason = std::string("cannot make a network namespace: ") + std::strerror(errno);
      return;
    }
    const std::string ip = realIpProgram();
    if (ip.empty()) {
      skipReason = "no ip program";
      return;
    }
    for (const std::string& command : setup) {
      std::string line = ip + " " + command;
      if (std::system(line.c_str()) != 0) {
        skipReason = "cannot run: " + line;
        return;
      }
    }
    StreamBuilder s;
    s.header().record(1, 0, unknownFrame());
    SessionRun run = runSessionOn(s.bytes, "ixs0");
    if (run.unknown.size() == 1) sample = run.unknown[0];
  }).join();
  return sample;
}

TEST(CaptureSession, LearnsTheInterfaceAddressesAndTheLastExchangeLAN) {
  const InterfaceCase cases[] = {
      {"no addresses", {}, {}, 0},
      {"two exchanges: the last in the list wins, a later non-exchange address changes nothing",
       {"addr add 206.223.115.10/24 dev ixs0", "addr add 208.115.136.5/23 dev ixs0", "addr add 192.0.2.10/24 dev ixs0",
        "-6 addr add 2001:0db8:0:0:0:0:0:10/64 dev ixs0"},
       {"206.223.115.10/24", "208.115.136.5/23", "192.0.2.10/24", "2001:db8::10/64"},
       2},
      {"the other order",
       {"addr add 208.115.136.5/23 dev ixs0", "addr add 206.223.115.10/24 dev ixs0"},
       {"208.115.136.5/23", "206.223.115.10/24"},
       3814},
      {"an exchange LAN of id 1 counts as none",
       {"-6 addr add 2001:504:0:2::10/64 dev ixs0"},
       {"2001:504:0:2::10/64"},
       0},
      {"IPv6 exchange", {"-6 addr add 2001:504:0:4:0:0:0:a/64 dev ixs0"}, {"2001:504:0:4::a/64"}, 2},
  };
  for (const InterfaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> setup = {"link add ixs0 type veth peer name ixs1"};
    setup.insert(setup.end(), c.addCommands.begin(), c.addCommands.end());
    std::string skipReason;
    std::optional<BadPacket> sample = sampleFromFreshNamespace(setup, skipReason);
    if (!skipReason.empty()) GTEST_SKIP() << skipReason;
    ASSERT_TRUE(sample.has_value());
    ASSERT_NE(sample->InterfaceAddresses, nullptr);
    EXPECT_EQ(*sample->InterfaceAddresses, c.addresses);
    EXPECT_EQ(sample->InterfacePDBixID, c.exchange);
  }
}

}  // namespace
}  // namespace ixsentry
