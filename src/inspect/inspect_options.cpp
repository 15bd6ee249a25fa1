/*
 * Turns the argument list into an InspectOptions, a help request or a usage error. One pass sets
 * flags and the file name, and returns at once on an unknown option or a second FILE. The clash of
 * output modes, the help request and the final mode are settled only after the pass, so options
 * may stand in any order, before or after FILE.
 */
#include "inspect/inspect_options.h"

#include <string_view>

namespace ixsentry {

const char* inspectUsage() {
  return "usage: ixsentry-inspect [--jsonl | --summary] [--fail-on-report] [FILE]\n"
         "\n"
         "Reads a capture, pcap or pcapng, plain or gzip-compressed, from FILE or\n"
         "standard input and shows, frame by frame, what ixsentry would do with it:\n"
         "the layers it decodes, the labels it would report, and whether it would\n"
         "skip the frame, treat it as known, sample it as an experiment packet or as\n"
         "an unknown frame (the token bucket is not applied offline).\n"
         "\n"
         "  --jsonl           one JSON object per frame, one per line\n"
         "  --summary         only the summary: frames by verdict, reports by label,\n"
         "                    and which source MACs would be reported for what\n"
         "  --fail-on-report  exit with status 3 when any frame would be reported\n"
         "  -h, --help        show this text\n"
         "\n"
         "Exit status: 0 when done, 3 with --fail-on-report when a frame would be\n"
         "reported, 2 for unusable arguments or a capture that cannot be read.\n";
}

CommandLine<InspectOptions> parseInspectOptions(std::span<const char* const> arguments) {
  InspectOptions options;
  bool help = false;
  bool haveFile = false;
  bool optionsEnded = false;
  bool jsonl = false;
  bool summary = false;
  for (const char* argument : arguments) {
    const std::string_view text = argument;
    // A lone "-" is too short to be an option and falls through to the FILE handling, as does a
    // name such as "-x.pcap" once "--" has been seen.
    const bool isOption = !optionsEnded && text.size() > 1 && text[0] == '-';
    if (isOption) {
      // Only the first "--" is consumed; a second one is taken as the FILE name.
      if (text == "--")
        optionsEnded = true;
      else if (text == "--jsonl")
        jsonl = true;
      else if (text == "--summary")
        summary = true;
      else if (text == "--fail-on-report")
        options.failOnReport = true;
      else if (text == "-h" || text == "--help")
        help = true;
      else
        return fail("unknown option " + std::string(text));
      continue;
    }
    if (haveFile) return fail("only one FILE may be given, got a second one: " + std::string(text));
    haveFile = true;
    // "-" leaves the name empty, so haveFile rather than an empty-name test has to detect a second
    // FILE: "- a.pcap" is refused.
    options.file = text == "-" ? std::string() : std::string(text);
  }
  if (jsonl && summary) return fail("--jsonl and --summary cannot be used together");
  if (help) return HelpRequested{};
  // At most one of the two flags is set here, so the order of the tests does not matter.
  options.mode = jsonl ? OutputMode::JSONLines : summary ? OutputMode::Summary : OutputMode::Table;
  return options;
}

}  // namespace ixsentry
