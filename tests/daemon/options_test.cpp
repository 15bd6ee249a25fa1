#include "daemon/options.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace ixsentry {
namespace {

constexpr std::string_view detected = "eth1,eth2";

const std::string expectedUsage =
    "Usage of ixsentry:\n"
    "  -http.endpoint string\n"
    "    \twhere to send resutls (default \"http://127.0.0.1:9990/strayframes\")\n"
    "  -http.endpoint-unknown string\n"
    "    \twhere to send unknown pcaps (default \"http://127.0.0.1:9990/strayframes-unknown\")\n"
    "  -interfaces string\n"
    "    \tWhat interfaces to spawm tcpdump on (default \"eth1,eth2\")\n";

CommandLine<CommandLineOptions> parse(std::vector<std::string_view> arguments) {
  arguments.insert(arguments.begin(), "/usr/sbin/ixsentry");
  return parseCommandLine(arguments, detected);
}

CommandLineOptions withValues(std::string interfaces, std::string endpoint = std::string(defaultSubmissionEndpoint),
                              std::string unknownEndpoint = std::string(defaultUnkSubmissionEndpoint)) {
  return {std::move(interfaces), std::move(endpoint), std::move(unknownEndpoint)};
}

struct ParsedCase {
  std::vector<std::string_view> arguments;
  CommandLineOptions expected;
};

TEST(ParseCommandLine, AcceptedCommandLinesGiveTheseValues) {
  const ParsedCase cases[] = {
      {{}, withValues("eth1,eth2")},
      {{"-interfaces", "eth3"}, withValues("eth3")},
      {{"--interfaces", "eth3"}, withValues("eth3")},
      {{"-interfaces=eth3"}, withValues("eth3")},
      {{"--interfaces=eth3,eth4"}, withValues("eth3,eth4")},
      // Empty values, in both forms, replace the auto-detected default.
      {{"-interfaces="}, withValues("")},
      {{"-interfaces", ""}, withValues("")},
      // Only the first "=" separates name and value.
      {{"-http.endpoint=http://h/p?a=b"}, withValues("eth1,eth2", "http://h/p?a=b")},
      {{"-http.endpoint-unknown", "http://u/"},
       withValues("eth1,eth2", std::string(defaultSubmissionEndpoint), "http://u/")},
      // A separate value is taken even when it looks like an option.
      {{"-interfaces", "-h"}, withValues("-h")},
      {{"-interfaces", "--"}, withValues("--")},
      // Last value wins.
      {{"-interfaces", "a", "--interfaces=b", "-interfaces", "c"}, withValues("c")},
      // Parsing stops at "--", at the first non-option, at a lone "-" and at
      // an empty argument; what follows is ignored even when it is malformed.
      {{"-interfaces", "a", "--", "-interfaces", "b"}, withValues("a")},
      {{"-interfaces", "a", "stray", "-interfaces", "b", "-bogus"}, withValues("a")},
      {{"-interfaces", "a", "-", "-h"}, withValues("a")},
      {{"-interfaces", "a", "", "-bogus"}, withValues("a")},
      {{"stray", "-h"}, withValues("eth1,eth2")},
      {{"-http.endpoint", "http://e/", "-http.endpoint-unknown", "http://u/", "-interfaces", "x"},
       withValues("x", "http://e/", "http://u/")},
  };
  for (const ParsedCase& c : cases) {
    std::string shown;
    for (std::string_view a : c.arguments) shown += "[" + std::string(a) + "] ";
    SCOPED_TRACE(shown);
    CommandLine<CommandLineOptions> result = parse(c.arguments);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    ASSERT_TRUE(std::holds_alternative<CommandLineOptions>(*result));
    EXPECT_EQ(std::get<CommandLineOptions>(*result), c.expected);
  }
}

struct EndingCase {
  std::vector<std::string_view> arguments;
  std::string error;  // the usage error's message; empty for help
};

TEST(ParseCommandLine, HelpAndUsageErrorsEndParsingWhereTheyStand) {
  const EndingCase cases[] = {
      {{"-h"}, ""},
      {{"-help"}, ""},
      {{"--h"}, ""},
      {{"--help"}, ""},
      {{"-help=yes"}, ""},
      {{"-interfaces", "a", "-h", "-bogus"}, ""},
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-Interfaces", "x"}, "flag provided but not defined: -Interfaces"},
      {{"-interfaces", "a", "-bogus", "-h"}, "flag provided but not defined: -bogus"},
      {{"-interfaces"}, "flag needs an argument: -interfaces"},
      {{"-interfaces", "a", "--http.endpoint"}, "flag needs an argument: -http.endpoint"},
      {{"---interfaces=a"}, "bad flag syntax: ---interfaces=a"},
      {{"-=a"}, "bad flag syntax: -=a"},
      // The message stays on one line whatever the option name holds.
      {{"-a\nb"}, "flag provided but not defined: -a\\nb"},
  };
  for (const EndingCase& c : cases) {
    SCOPED_TRACE(c.error.empty() ? std::string(c.arguments.front()) : c.error);
    CommandLine<CommandLineOptions> result = parse(c.arguments);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_TRUE(std::holds_alternative<HelpRequested>(*result));
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, c.error);
    }
  }
}

TEST(UsageText, ListsTheOptionsWithTheirDefaults) { EXPECT_EQ(usageText("ixsentry", detected), expectedUsage); }

TEST(UsageText, OmitsAnEmptyDefaultAndEscapesOddInterfaceNames) {
  EXPECT_EQ(usageText("ixsentry", ""),
            "Usage of ixsentry:\n"
            "  -http.endpoint string\n"
            "    \twhere to send resutls (default \"http://127.0.0.1:9990/strayframes\")\n"
            "  -http.endpoint-unknown string\n"
            "    \twhere to send unknown pcaps (default \"http://127.0.0.1:9990/strayframes-unknown\")\n"
            "  -interfaces string\n"
            "    \tWhat interfaces to spawm tcpdump on\n");
  std::string usage = usageText("ixsentry", "a\"b\nc");
  EXPECT_NE(usage.find("(default \"a\\\"b\\nc\")\n"), std::string::npos) << usage;
}

TEST(ProgramNameOf, TakesTheBaseNameOrFallsBack) {
  const std::pair<std::vector<std::string_view>, std::string> cases[] = {
      {{"./bin/ixsentry-test", "-h"}, "ixsentry-test"},
      {{"/usr/sbin/"}, "ixsentry"},
      {{"odd\tname"}, "odd\\tname"},
      {{}, "ixsentry"},
  };
  for (const auto& [args, name] : cases) EXPECT_EQ(programNameOf(args), name);
  std::vector<std::string_view> none;
  CommandLine<CommandLineOptions> empty = parseCommandLine(none, "eth9");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(std::get<CommandLineOptions>(*empty).targetInterfaces, "eth9");
}

TEST(SplitInterfaceList, KeepsEveryNameExactlyAsWritten) {
  const std::pair<std::string_view, std::vector<std::string>> cases[] = {
      {"eth1", {"eth1"}},
      {"eth1,eth2", {"eth1", "eth2"}},
      {"eth1,,eth2", {"eth1", "", "eth2"}},
      {"eth1, eth2", {"eth1", " eth2"}},
      {"eth1,eth1", {"eth1", "eth1"}},
      {"", {""}},
      {",", {"", ""}},
      {"eth1,", {"eth1", ""}},
  };
  for (const auto& [list, names] : cases) {
    EXPECT_EQ(splitInterfaceList(list), names) << "[" << list << "]";
  }
}

}  // namespace
}  // namespace ixsentry
