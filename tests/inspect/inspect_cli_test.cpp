// The ixsentry-inspect program as scripts use it: exit statuses, messages,
// reading a file, standard input or "-", pcap or pcapng, plain or
// gzip-compressed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "inspect/golden_capture.h"
#include "support/gzip.h"
#include "support/pcapng_builder.h"
#include "support/temp_directory.h"

// Runs the real executable as a child process and checks its exit status, standard output and
// standard error. The fixture writes captures into a temporary directory, run() starts the program
// on them with its streams redirected to files there, waits for it and returns what it left. The
// tests then go through tables of argument lists. Runs within one test share the directory and the
// two output files, so they have to follow one another.
extern char** environ;

namespace ixsentry {
namespace {

using namespace ixsentry::testing;

struct ProgramResult {
  // Stays -1 when the program could not be started or was ended by a signal, a value no normal
  // exit can give.
  int status = -1;
  std::string output;
  std::string errors;
};

class InspectProgram : public ::testing::Test {
 protected:
  std::string writeFile(const std::string& name, const Bytes& bytes) {
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // child finds the complete file. Empty input still creates a file, of size zero.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
  }

  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Runs the program with `arguments`, standard input read from `stdinPath`.
  ProgramResult run(const std::vector<std::string>& arguments, const std::string& stdinPath = "/dev/null") {
    const std::string outPath = dir_ + "/stdout", errPath = dir_ + "/stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdinPath.c_str(), O_RDONLY, 0);
    // Output goes to files, not pipes, so a long output cannot fill a pipe and block the child
    // while the parent waits. O_TRUNC removes what an earlier run in the same test wrote.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv{const_cast<char*>(INSPECT_PROGRAM)};
    // The pointers refer to the caller's strings, which outlive the spawn. The casts are needed
    // because posix_spawn takes char* const[], and the list must end in a null pointer.
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    ProgramResult result;
    const int spawned = posix_spawn(&pid, INSPECT_PROGRAM, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    // EXPECT_EQ lets the function go on, so this return is what keeps waitpid() from being called
    // with a pid that names no child.
    if (spawned != 0) return result;
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    EXPECT_TRUE(WIFEXITED(wstatus));
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    // Read only after waitpid(), when the child has finished writing.
    result.output = readFile(outPath);
    result.errors = readFile(errPath);
    return result;
  }

  test_support::TempDirectory temp_{"ixsentry-inspect-test"};
  // Must stay below temp_: members are initialised in the order they are declared, and this one
  // asks temp_ for its path.
  std::string dir_ = temp_.path();
};

// Frames the daemon would not report: an unknown one, an identified-only one
// (IGMP) and an experiment ping.
Bytes captureWithoutReports() {
  StreamBuilder stream;
  stream.header()
      .record(goldenFirstSecond, 0, golden::overUDPv4(golden::multicast, "224.0.0.1", 40000, 9999, filler(8)))
      .record(goldenFirstSecond, 1, golden::overIPv4(mac("01:00:5e:00:00:16"), 2, "224.0.0.22", filler(8)))
      .record(goldenFirstSecond, 2, golden::overIPv4(golden::unicast, 1, "198.51.100.42", icmpEchoRequest()));
  return stream.bytes;
}

// Status 3 needs both the option and a frame that would be reported; either one alone ends with 0.
// The option works before or after the file name and in each output form.
TEST_F(InspectProgram, ExitStatusSaysWhetherAnyFrameWouldBeReported) {
  const std::string clean = writeFile("clean.pcap", captureWithoutReports());
  const std::string reporting = writeFile("golden.pcap", goldenCapture());
  const struct {
    std::vector<std::string> arguments;
    int status;
  } cases[] = {
      {{"--fail-on-report", clean}, 0},
      {{"--summary", "--fail-on-report", clean}, 0},
      {{"--fail-on-report", reporting}, 3},
      {{"--jsonl", "--fail-on-report", reporting}, 3},
      {{reporting, "--summary", "--fail-on-report"}, 3},
      {{"--summary", reporting}, 0},  // reports only matter when asked to fail on them
  };
  for (const auto& c : cases) {
    const ProgramResult result = run(c.arguments);
    EXPECT_EQ(result.status, c.status) << ::testing::PrintToString(c.arguments) << result.errors;
    // Finding reports is a result and not an error, so nothing is written here even with status 3.
    EXPECT_EQ(result.errors, "") << ::testing::PrintToString(c.arguments);
  }
}

TEST_F(InspectProgram, UnusableArgumentsOrInputEndWithStatus2AndAMessage) {
  const std::string golden = writeFile("golden.pcap", goldenCapture());
  const std::string text = writeFile("notes.txt", hexBytes("68 65 6c 6c 6f 0a"));
  Bytes cut = goldenCapture();
  // The last record holds 44 bytes, so this cuts into its data and leaves 46 whole records. Many
  // of those would be reported, yet the status must be 2 and not 3.
  cut.resize(cut.size() - 10);
  const std::string truncated = writeFile("cut.pcap", cut);
  const std::string empty = writeFile("empty.pcap", {});
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{"--bogus", golden}, "ixsentry-inspect: unknown option --bogus\nusage: ixsentry-inspect"},
      {{"--jsonl", "--summary", golden}, "ixsentry-inspect: --jsonl and --summary cannot be used together\n"},
      {{golden, golden}, "ixsentry-inspect: only one FILE may be given"},
      {{dir_ + "/missing.pcap"},
       "ixsentry-inspect: cannot open " + dir_ + "/missing.pcap: No such file or directory\n"},
      {{text}, "ixsentry-inspect: " + text + ": "},
      {{empty}, "ixsentry-inspect: " + empty + ": capture stream is empty\n"},
      {{dir_}, "ixsentry-inspect: " + dir_ + ": "},
      // A report before the break does not make a cut capture count as checked.
      {{"--fail-on-report", truncated}, "(after 46 frames)\n"},
  };
  for (const auto& c : cases) {
    const ProgramResult result = run(c.arguments);
    EXPECT_EQ(result.status, 2) << ::testing::PrintToString(c.arguments);
    // Only a part of the message is compared, because some cases give just its beginning and the
    // cut capture just its end.
    EXPECT_NE(result.errors.find(c.message), std::string::npos)
        << ::testing::PrintToString(c.arguments) << " wrote: " << result.errors;
  }
}

TEST_F(InspectProgram, HelpGoesToStandardOutput) {
  const ProgramResult result = run({"--help"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output.rfind("usage: ixsentry-inspect [--jsonl | --summary] [--fail-on-report] [FILE]\n", 0), 0u);
  EXPECT_EQ(result.errors, "");
}

// The golden frames as a packet analyser would save them: pcapng, big-endian,
// nanosecond timestamps, with a statistics block in between.
Bytes goldenPcapNG() {
  // Section and interface come before the packets, since each packet refers to interface 0 and
  // takes its timestamp unit from there.
  PcapNGBuilder b{true, {}};
  b.section().interface(1, 262144, 9).block(5, Bytes(20, 0));
  uint64_t second = goldenFirstSecond;
  for (const GoldenFrame& golden : goldenFrames()) {
    // The timestamp is one count of nanoseconds since 1970, 1614600005000120000 for entry 1. That
    // needs 64 bits, hence the wider second and the widened microseconds.
    b.packet(0, second++ * 1'000'000'000 + uint64_t{golden.microseconds} * 1000, golden.frame);
  }
  return b.bytes;
}

TEST_F(InspectProgram, ReadsAFileStandardInputOrDashAlikePlainOrGzip) {
  const std::string plain = writeFile("golden.pcap", goldenCapture());
  const std::string compressed = writeFile("golden.pcap.gz", gzipped(goldenCapture()));
  const std::string pcapng = writeFile("golden.pcapng", goldenPcapNG());
  const std::string pcapngCompressed = writeFile("golden.pcapng.gz", gzipped(goldenPcapNG()));
  const struct {
    const char* how;
    std::vector<std::string> arguments;
    std::string stdinPath;
  } ways[] = {
      {"file", {"--jsonl", plain}, "/dev/null"},
      {"standard input", {"--jsonl"}, plain},
      {"dash", {"--jsonl", "-"}, plain},
      {"gzip file", {"--jsonl", compressed}, "/dev/null"},
      {"gzip on standard input", {"--jsonl"}, compressed},
      {"pcapng file", {"--jsonl", pcapng}, "/dev/null"},
      {"gzip pcapng on standard input", {"--jsonl"}, pcapngCompressed},
  };
  for (const auto& way : ways) {
    const ProgramResult result = run(way.arguments, way.stdinPath);
    // The status is 0 although the capture holds reportable frames, because --fail-on-report is
    // not given.
    EXPECT_EQ(result.status, 0) << way.how << ": " << result.errors;
    EXPECT_EQ(result.output, goldenJSONLines()) << way.how;
  }
}

}  // namespace
}  // namespace ixsentry
