// The command line of ixsentry-inspect:
//   ixsentry-inspect [--jsonl | --summary] [--fail-on-report] [FILE]
#pragma once

#include <span>
#include <string>

namespace ixsentry {

enum class OutputMode { Table, JSONLines, Summary };

struct InspectOptions {
  OutputMode mode = OutputMode::Table;
  bool failOnReport = false;
  bool help = false;
  // Empty for standard input (also written "-").
  std::string file;
};

// The help text, ending in a line feed.
const char* inspectUsage();

// Parses the arguments after the program name. False with `error` set for an
// unknown option, a second FILE, or --jsonl together with --summary.
bool parseInspectOptions(std::span<const char* const> arguments, InspectOptions& options, std::string& error);

}  // namespace ixsentry
