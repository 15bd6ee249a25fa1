// The capture worker's loop of sessions, driven through a manual clock so the
// pauses cost no time: restarts, fresh state per session, and no child,
// thread or descriptor left behind however many sessions run.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <string>

#include "capture/capture_test_tools.h"
#include "capture/capture_tool.h"
#include "daemon/capture_worker.h"
#include "support/manual_clock.h"

namespace ixsentry {
namespace {

using namespace ixsentry::testing;
using std::chrono::seconds;

size_t threadCount() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") {
      size_t count = 0;
      status >> count;
      return count;
    }
  }
  return 0;
}

std::vector<std::string> programsCalled(const StandInTools& tools) {
  std::vector<std::string> out;
  for (const auto& call : tools.calls()) out.push_back(call.empty() ? "" : call[0]);
  return out;
}

// Each session starts the tools again, pauses 3 seconds after it ends, and
// gets a full token bucket of its own: 15 unknown frames give 10 samples in
// every session, with the clock standing still.
TEST(CaptureWorker, RunsSessionAfterSessionWithAPauseAndFreshState) {
  StandInTools tools;
  StreamBuilder s;
  s.header();
  for (uint8_t i = 0; i < 15; ++i) s.record(i, 0, unknownFrame(i));
  tools.tcpdumpWriting(s.bytes);
  BadPacketQueue known(10);
  BadPacketQueue unknown(100);
  ManualClock clock;

  runCaptureSessions("eth7", known, unknown, clock, 3);

  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{seconds(3), seconds(3), seconds(3)}));
  EXPECT_EQ(programsCalled(tools),
            (std::vector<std::string>{"ip", "ip", "tcpdump", "ip", "ip", "tcpdump", "ip", "ip", "tcpdump"}));
  EXPECT_EQ(unknown.size(), 30u);
  EXPECT_EQ(known.size(), 0u);
}

// Without a capture tool every session ends at once and the worker keeps
// retrying after each pause.
TEST(CaptureWorker, KeepsRetryingWhenTcpdumpIsMissing) {
  StandInTools tools;
  tools.hideRealPrograms();
  BadPacketQueue known(10);
  BadPacketQueue unknown(100);
  ManualClock clock;
  runCaptureSessions("eth7", known, unknown, clock, 4);
  EXPECT_EQ(clock.sleeps().size(), 4u);
  EXPECT_EQ(programsCalled(tools), std::vector<std::string>(8, "ip"));
}

// Sessions that end on a broken stream while their tool still runs, and
// sessions whose tool exits mid-record: afterwards no tool, zombie, waiter
// thread or descriptor is left.
TEST(CaptureWorker, ManySessionsLeaveNoChildThreadOrDescriptorBehind) {
  StandInTools tools;
  BadPacketQueue known(1000);
  BadPacketQueue unknown(1000);
  ManualClock clock;
  const size_t descriptorsBefore = openDescriptorCount();
  const size_t threadsBefore = threadCount();

  StreamBuilder brokenButRunning;
  brokenButRunning.header(microMagic, 30).record(1, 0, lldpFrame());  // over the snap length
  tools.tcpdumpWriting(brokenButRunning.bytes, "exec /bin/sleep 60");
  runCaptureSessions("eth7", known, unknown, clock, 20);

  StreamBuilder cutMidRecord;
  cutMidRecord.header().record(1, 0, lldpFrame()).record(2, 0, lldpFrame());
  cutMidRecord.bytes.resize(cutMidRecord.bytes.size() - 7);
  tools.tcpdumpWriting(cutMidRecord.bytes);
  runCaptureSessions("eth7", known, unknown, clock, 20);

  EXPECT_EQ(known.size(), 20u);  // the whole first record of each cut stream
  EXPECT_EQ(clock.sleeps().size(), 40u);
  EXPECT_TRUE(waitUntil([] { return childProcesses().empty(); })) << childProcesses().size() << " children left";
  EXPECT_TRUE(waitUntil([&] { return threadCount() == threadsBefore; })) << threadCount() << " threads";
  EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
}

// When no pipe can be made the session ends with that error at once; the
// worker pauses and tries again like after any other session.
TEST(CaptureWorker, ASessionWithoutAPipeEndsAndIsRetried) {
  StandInTools tools;
  tools.tcpdumpWriting(StreamBuilder{}.header().bytes);
  BadPacketQueue known(10);
  BadPacketQueue unknown(10);
  ManualClock clock;

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Use up every descriptor below a lowered limit.
  rlimit tight = saved;
  tight.rlim_cur = openDescriptorCount() + 8;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> fillers;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);

  Result<CaptureStream> stream = startTCPDump("eth7");
  runCaptureSessions("eth7", known, unknown, clock, 2);

  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().message.rfind("cannot make the capture pipe: ", 0), 0u) << stream.error().message;
  EXPECT_EQ(clock.sleeps().size(), 2u);
  for (const std::string& program : programsCalled(tools)) EXPECT_EQ(program, "ip");
  EXPECT_TRUE(waitUntil([] { return childProcesses().empty(); }));
}

}  // namespace
}  // namespace ixsentry
