// The command line of ixsentry-inspect:
//   ixsentry-inspect [--jsonl | --summary] [--fail-on-report] [FILE]
#pragma once

#include <span>
#include <string>

#include "common/command_line.h"

namespace ixsentry {

enum class OutputMode { Table, JSONLines, Summary };

struct InspectOptions {
  OutputMode mode = OutputMode::Table;
  bool failOnReport = false;
  // Empty for standard input (also written "-").
  std::string file;
};

// The help text, ending in a line feed.
const char* inspectUsage();

// Parses the arguments after the program name. A usage error for an unknown
// option, a second FILE, or --jsonl together with --summary, even when -h or
// --help stands among the arguments too.
CommandLine<InspectOptions> parseInspectOptions(std::span<const char* const> arguments);

}  // namespace ixsentry
