// The three output forms of ixsentry-inspect over the golden capture, run in
// process on in-memory descriptors: the JSON lines frame by frame, the same
// lines for every pcap form, the table and the summary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "inspect/golden_capture.h"
#include "inspect/inspect_run.h"
#include "support/gzip.h"

namespace ixsentry {
namespace {

using namespace ixsentry::testing;

std::string contentsOf(int fd) {
  std::string text;
  lseek(fd, 0, SEEK_SET);
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

struct RunResult {
  int status;
  std::string output;
  std::string errors;
};

RunResult inspect(const Bytes& capture, OutputMode mode, bool failOnReport = false) {
  const int input = descriptorWithBytes(capture);
  const int output = memfd_create("output", MFD_CLOEXEC);
  const int errors = memfd_create("errors", MFD_CLOEXEC);
  InspectOptions options;
  options.mode = mode;
  options.failOnReport = failOnReport;
  RunResult result{runInspect(options, input, "capture.pcap", output, errors), contentsOf(output), contentsOf(errors)};
  close(input);
  close(output);
  close(errors);
  return result;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(InspectJSONLines, EveryGoldenFrameGivesItsLine) {
  const RunResult result = inspect(goldenCapture(), OutputMode::JSONLines);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.errors, "");
  const std::vector<std::string> lines = linesOf(result.output);
  const std::vector<GoldenFrame>& golden = goldenFrames();
  ASSERT_EQ(lines.size(), golden.size());
  for (size_t i = 0; i < golden.size(); ++i) EXPECT_EQ(lines[i], golden[i].jsonLine) << golden[i].what;
  EXPECT_EQ(result.output.back(), '\n');
}

TEST(InspectJSONLines, EveryPcapFormGivesTheSameLines) {
  const struct {
    const char* form;
    Bytes capture;
  } forms[] = {
      {"big-endian, microseconds", goldenCapture(true, false)},
      {"little-endian, nanoseconds", goldenCapture(false, true)},
      {"big-endian, nanoseconds", goldenCapture(true, true)},
      {"gzip", gzipped(goldenCapture())},
  };
  for (const auto& form : forms) {
    const RunResult result = inspect(form.capture, OutputMode::JSONLines);
    EXPECT_EQ(result.status, 0) << form.form;
    EXPECT_EQ(result.output, goldenJSONLines()) << form.form;
  }
}

TEST(InspectSummary, CountsDispositionsLabelsAndSourcesOfTheGoldenCapture) {
  const RunResult result = inspect(goldenCapture(), OutputMode::Summary);
  EXPECT_EQ(result.status, 0);
  // Labels and sources by falling count, ties in byte order of the text.
  EXPECT_EQ(result.output, R"(Frames: 47
  skipped                        5
  experiment                     4
  known                         32
  unknown                        6

Reports: 30
  CDP                            2
  DEC-MOP                        2
  IS-IS                          2
  NetBIOS                        2
  PIM                            2
  Broadcast NTP                  1
  DHCPv4                         1
  DHCPv6                         1
  DNS-Broadcast                  1
  ES-IS                          1
  IEEE 802.1Q                    1
  LDP                            1
  LLDP                           1
  LLMNR                          1
  MDNS                           1
  MikroTik Discovery             1
  MikroTik MAC-Telnet            1
  OSPF                           1
  OSPFv3                         1
  PPOE                           1
  RA                             1
  RoMON                          1
  SSDP                           1
  STP                            1
  VRRP                           1

Sources of reports:
     REPORTS  SOURCE             LABELS
          25  02:00:00:00:00:01  DEC-MOP (2), NetBIOS (2), PIM (2), Broadcast NTP (1), CDP (1), DHCPv4 (1), DHCPv6 (1), DNS-Broadcast (1), ES-IS (1), IEEE 802.1Q (1), LDP (1), LLMNR (1), MDNS (1), MikroTik Discovery (1), MikroTik MAC-Telnet (1), OSPF (1), OSPFv3 (1), PPOE (1), RA (1), RoMON (1), SSDP (1), STP (1)
           5  02:00:00:00:00:02  IS-IS (2), CDP (1), LLDP (1), VRRP (1)
)");
}

TEST(InspectSummary, WithoutReportsHasNoSourceTable) {
  StreamBuilder stream;
  stream.header().record(goldenFirstSecond, 0, golden::overUDPv4(golden::multicast, "224.0.0.1", 1, 9999, {}));
  const RunResult result = inspect(stream.bytes, OutputMode::Summary);
  EXPECT_EQ(result.output, R"(Frames: 1
  skipped                        0
  experiment                     0
  known                          0
  unknown                        1

Reports: 0
)");
}

TEST(InspectTable, OneRowPerFrameThenTheSummary) {
  StreamBuilder stream;
  stream.header()
      .record(goldenFirstSecond, 120, golden::overUDPv4(golden::multicast, "224.0.0.251", 5353, 5355, {}))
      .record(goldenFirstSecond + 1, 0, Bytes{})
      .record(goldenFirstSecond + 2, 0,
              golden::withByte(golden::overUDPv4(golden::multicast, "224.0.0.1", 1, 2, {}), 39, 5))
      .record(goldenFirstSecond + 3, 999999,
              golden::overIPv6(golden::unicast, 58, "2001:db8:ee00::42", icmpv6Message(128, 0)));
  const RunResult result = inspect(stream.bytes, OutputMode::Table);
  EXPECT_EQ(result.status, 0);
  const std::vector<std::string> lines = linesOf(result.output);
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0],
            "FRAME   TIME                            SOURCE             LAYERS                  VERDICT     "
            "LABELS / ERROR");
  EXPECT_EQ(lines[1],
            "1       2021-03-01T12:00:05.00012Z      02:00:00:00:00:01  Ethernet/IPv4/UDP       known       "
            "MDNS, LLMNR");
  EXPECT_EQ(lines[2],
            "2       2021-03-01T12:00:06Z            -                  -                       skipped     "
            "<nil>");
  EXPECT_EQ(lines[3],
            "3       2021-03-01T12:00:07Z            02:00:00:00:00:01  Ethernet/IPv4           skipped     "
            "UDP packet too small: 5 bytes");
  EXPECT_EQ(lines[4], "4       2021-03-01T12:00:08.999999Z     02:00:00:00:00:01  Ethernet/IPv6/ICMPv6    experiment");
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[6], "Frames: 4");
}

TEST(InspectRun, BrokenStreamKeepsTheFramesBeforeTheBreakAndFails) {
  Bytes capture = goldenCapture();
  // The first three records are 16 + 60 bytes each behind the 24-byte header;
  // cut the fourth record in the middle of its data.
  capture.resize(24 + 3 * 76 + 16 + 30);
  const RunResult result = inspect(capture, OutputMode::JSONLines, true);
  EXPECT_EQ(result.status, 2);
  const std::vector<std::string> lines = linesOf(result.output);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], goldenFrames()[2].jsonLine);
  EXPECT_NE(result.errors.find("ixsentry-inspect: capture.pcap: "), std::string::npos) << result.errors;
  EXPECT_NE(result.errors.find("(after 3 frames)"), std::string::npos) << result.errors;
}

TEST(InspectRun, StreamThatIsNoCaptureWritesNothing) {
  const RunResult result =
      inspect(hexBytes("47 45 54 20 2f 20 48 54 54 50 2f 31 2e 31 0d 0a 0d 0a 0d 0a 0d 0a 0d 0a"), OutputMode::Table);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.errors, "ixsentry-inspect: capture.pcap: not a pcap stream: unknown magic number\n");
}

// A write that fails while frames are still coming ends the run: the
// failure is said once, with the system's reason, and the status is 2.
TEST(InspectRun, AnOutputThatCannotBeWrittenEndsWithStatus2) {
  // Enough rows to fill the output buffer many times over.
  const Bytes golden = goldenCapture();
  Bytes capture(golden.begin(), golden.begin() + 24);
  for (int i = 0; i < 40; ++i) capture.insert(capture.end(), golden.begin() + 24, golden.end());
  const int input = descriptorWithBytes(capture);
  const int readOnly = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int errors = memfd_create("errors", MFD_CLOEXEC);
  InspectOptions options;
  options.mode = OutputMode::Table;
  EXPECT_EQ(runInspect(options, input, "capture.pcap", readOnly, errors), 2);
  EXPECT_EQ(contentsOf(errors), "ixsentry-inspect: cannot write the output: Bad file descriptor\n");
  close(input);
  close(readOnly);
  close(errors);
}

}  // namespace
}  // namespace ixsentry
