// The command line of ixsentry-inspect: which form and input it picks, and
// that a usage error wins over a help request wherever each stands.
#include "inspect/inspect_options.h"

#include <gtest/gtest.h>

#include <vector>

namespace ixsentry {
namespace {

// Feeds argument lists, without the program name, to the option parser and checks what comes back.
// A result is either an error with a message or a value, and the value in turn holds either the
// chosen options or a help request. The tests therefore check for success first, then for the kind
// of value, and only then look at its contents.
CommandLine<InspectOptions> parse(const std::vector<const char*>& arguments) { return parseInspectOptions(arguments); }

TEST(InspectOptions, PicksTheFormTheInputAndTheFailMode) {
  const struct {
    std::vector<const char*> arguments;
    OutputMode mode;
    bool failOnReport;
    // Empty stands for standard input, which both no argument and "-" select.
    std::string file;
  } cases[] = {
      {{}, OutputMode::Table, false, ""},
      {{"-"}, OutputMode::Table, false, ""},
      {{"--jsonl", "a.pcap"}, OutputMode::JSONLines, false, "a.pcap"},
      {{"a.pcap", "--summary", "--fail-on-report"}, OutputMode::Summary, true, "a.pcap"},
      // After "--" a name that looks like an option is the file.
      {{"--", "--jsonl"}, OutputMode::Table, false, "--jsonl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    CommandLine<InspectOptions> parsed = parse(c.arguments);
    // ASSERT stops the test here, before the result is dereferenced below. The streamed message is
    // evaluated only on failure, so error() is not called on a successful result.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    ASSERT_TRUE(std::holds_alternative<InspectOptions>(*parsed));
    const InspectOptions& options = std::get<InspectOptions>(*parsed);
    EXPECT_EQ(options.mode, c.mode);
    EXPECT_EQ(options.failOnReport, c.failOnReport);
    EXPECT_EQ(options.file, c.file);
  }
}

TEST(InspectOptions, UsageErrorsWinOverHelp) {
  const struct {
    std::vector<const char*> arguments;
    std::string error;  // empty: help
  } cases[] = {
      {{"-h"}, ""},
      {{"--summary", "a.pcap", "--help"}, ""},
      {{"-h", "--bogus"}, "unknown option --bogus"},
      {{"--bogus", "--help"}, "unknown option --bogus"},
      {{"-h", "a.pcap", "b.pcap"}, "only one FILE may be given, got a second one: b.pcap"},
      {{"--help", "--jsonl", "--summary"}, "--jsonl and --summary cannot be used together"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    CommandLine<InspectOptions> parsed = parse(c.arguments);
    // An empty expected text selects the help branch. "-h" followed by "--bogus" must still give
    // the error, so the parser cannot stop at the help option but has to read the whole line
    // first.
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
      EXPECT_TRUE(std::holds_alternative<HelpRequested>(*parsed));
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace ixsentry
