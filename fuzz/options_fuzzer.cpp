// Fuzzes the command-line parser: the input bytes, split at NUL, are the
// argument vector (program name first). Whatever the arguments, the parser
// must come back with options, a help request or a one-line usage error,
// never crash or loop.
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
  ixsentry::CommandLine<ixsentry::CommandLineOptions> result = ixsentry::parseCommandLine(args, detected);
  if (!result) {
    // Exactly one line of message.
    require(!result.error().message.empty());
    require(result.error().message.find('\n') == std::string::npos);
  } else if (const auto* options = std::get_if<ixsentry::CommandLineOptions>(&*result)) {
    // Every value is the default or one taken from the arguments.
    const std::string* values[] = {&options->targetInterfaces, &options->targetSubmissionEndpoint,
                                   &options->targetUnkSubmissionEndpoint};
    for (const std::string* value : values) {
      require(*value == detected || *value == ixsentry::defaultSubmissionEndpoint ||
              *value == ixsentry::defaultUnkSubmissionEndpoint || input.find(*value) != std::string_view::npos);
    }
    require(!ixsentry::splitInterfaceList(options->targetInterfaces).empty());
  }
  // The usage text names the program on its first line, whatever args[0] holds.
  const std::string usage = ixsentry::usageText(ixsentry::programNameOf(args), detected);
  require(usage.rfind("Usage of ", 0) == 0);
  require(usage.find('\n') == usage.find(":\n") + 1);
  return 0;
}
