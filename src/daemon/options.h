// The command line: three text options, parsed the way Go's flag package
// parses them (one or two dashes, value after "=" or as the next argument,
// last value wins, parsing stops at the first non-option or after "--").
//
// The parser is a pure function so every rule can be checked without the
// process exiting; exitOnOptionOutcome is the thin layer that prints and exits.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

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

enum class OptionOutcome {
  parsed,  // go on starting the daemon with `options`
  help,    // print `text`, exit 0
  error,   // print `text` (one line naming the option, then the usage), exit 2
};

struct OptionParseResult {
  OptionOutcome outcome = OptionOutcome::parsed;
  CommandLineOptions options;  // meaningful only when parsed
  std::string text;            // what goes to standard error; empty when parsed
  int exitStatus = 0;          // 0 for help, 2 for an error
};

// `args` is the whole argument vector, program name first (it may be
// missing). `autoDetectedInterfaces` is the default of -interfaces and is
// shown as such in the usage text.
OptionParseResult parseCommandLine(std::span<const std::string_view> args,
                                   std::string_view autoDetectedInterfaces);

// The usage text: the program name, then the three options in alphabetical
// order with their help texts and non-empty defaults. Endpoint defaults are
// shown with any password masked.
std::string usageText(std::string_view programName, std::string_view autoDetectedInterfaces);

// Splits the -interfaces value at every ",". Names are kept exactly as
// written: no trimming, empty names kept, duplicates kept; "" is one empty
// name.
std::vector<std::string> splitInterfaceList(std::string_view list);

// Parses the process's own command line; on help or an option error writes
// the text to standard error and exits with its status.
CommandLineOptions parseCommandLineOrExit(int argc, char** argv, std::string_view autoDetectedInterfaces);

}  // namespace ixsentry
