// The daemon's command line: three text options, each written with one or
// two dashes and its value after "=" or as the next argument; the last value
// wins, and parsing stops at the first non-option or after "--".
//
// The parser is a pure function so every rule can be checked without the
// process exiting; parseCommandLineOrExit is the thin layer that prints and
// exits.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/command_line.h"

namespace ixsentry {

inline constexpr std::string_view defaultSubmissionEndpoint = "http://127.0.0.1:9990/strayframes";
inline constexpr std::string_view defaultUnkSubmissionEndpoint = "http://127.0.0.1:9990/strayframes-unknown";

// The option values after parsing. Nothing is checked for form: an endpoint
// is used as given and a wrong one shows only when an upload fails.
struct CommandLineOptions {
  std::string targetInterfaces;             // -interfaces
  std::string targetSubmissionEndpoint;     // -http.endpoint
  std::string targetUnkSubmissionEndpoint;  // -http.endpoint-unknown

  friend bool operator==(const CommandLineOptions&, const CommandLineOptions&) = default;
};

// `args` is the whole argument vector, program name first (it may be
// missing). `autoDetectedInterfaces` is the default of -interfaces. A usage
// error names the option ("flag provided but not defined: -bogus") with any
// control character in it escaped, so the message stays on one line.
CommandLine<CommandLineOptions> parseCommandLine(std::span<const std::string_view> args,
                                                 std::string_view autoDetectedInterfaces);

// The name the usage text calls the program: the base name of args[0],
// control characters escaped, or "ixsentry" when there is none.
std::string programNameOf(std::span<const std::string_view> args);

// The usage text: the program name, then the three options in alphabetical
// order with their help texts and non-empty defaults. Endpoint defaults are
// shown with any password masked.
std::string usageText(std::string_view programName, std::string_view autoDetectedInterfaces);

// Splits the -interfaces value at every ",". Names are kept exactly as
// written: no trimming, empty names kept, duplicates kept; "" is one empty
// name.
std::vector<std::string> splitInterfaceList(std::string_view list);

// Parses the process's own command line. A help request writes the usage
// text to standard error and exits with status 0; a usage error writes its
// message, a line feed and the usage text there and exits with status 2.
CommandLineOptions parseCommandLineOrExit(int argc, char** argv, std::string_view autoDetectedInterfaces);

}  // namespace ixsentry
