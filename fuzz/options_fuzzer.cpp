// Fuzzes the command-line parser: the input bytes, split at NUL, are the
// argument vector (program name first). Whatever the arguments, the parser
// must come back with one of its three outcomes and the text that goes with
// it, never crash or loop.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/options.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  size_t from = 0;
  while (from <= input.size()) {
    size_t nul = input.find('\0', from);
    if (nul == std::string_view::npos) nul = input.size();
    args.push_back(input.substr(from, nul - from));
    from = nul + 1;
  }

  constexpr std::string_view detected = "eth1,eth2";
  ixsentry::OptionParseResult result = ixsentry::parseCommandLine(args, detected);
  switch (result.outcome) {
    case ixsentry::OptionOutcome::parsed: {
      require(result.text.empty());
      // Every value is the default or one taken from the arguments.
      const std::string* values[] = {&result.options.targetInterfaces,
                                     &result.options.targetSubmissionEndpoint,
                                     &result.options.targetUnkSubmissionEndpoint};
      for (const std::string* value : values) {
        require(*value == detected || *value == ixsentry::defaultSubmissionEndpoint ||
                *value == ixsentry::defaultUnkSubmissionEndpoint || input.find(*value) != std::string_view::npos);
      }
      require(!ixsentry::splitInterfaceList(result.options.targetInterfaces).empty());
      break;
    }
    case ixsentry::OptionOutcome::help:
      require(result.exitStatus == 0);
      require(result.text.rfind("Usage of ", 0) == 0);
      break;
    case ixsentry::OptionOutcome::error: {
      require(result.exitStatus == 2);
      // Exactly one line of message, then the usage text.
      size_t firstNewline = result.text.find('\n');
      require(firstNewline != std::string::npos);
      require(result.text.compare(firstNewline + 1, 9, "Usage of ") == 0);
      break;
    }
    default:
      std::abort();
  }
  return 0;
}
