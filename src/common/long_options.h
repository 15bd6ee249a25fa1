// The long options of the quarantine tool and the address-resolution sensor:
// "--name value", "--name=value" and "--flag", with "-h" and "--help" for
// the help text. Each program names its own options and judges their values;
// this only splits the command line, with the same words for the same
// mistakes in both.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace ixsentry {

struct LongOption {
  std::string_view name;  // without "--"; "help" for "-h" and "--help"
  std::string value;      // empty for a flag
};

class LongOptions {
 public:
  // `flags` take no value; `valued` take the next argument or "=value".
  LongOptions(std::span<const char* const> arguments, std::span<const std::string_view> flags,
              std::span<const std::string_view> valued)
      : arguments_(arguments), flags_(flags), valued_(valued) {}

  // The next option; nullopt after the last. Fails with "unexpected
  // argument X", "--F takes no value", "unknown option --X" or "--X needs a
  // value".
  Result<std::optional<LongOption>> next();

 private:
  std::span<const char* const> arguments_;
  std::span<const std::string_view> flags_;
  std::span<const std::string_view> valued_;
  size_t at_ = 0;
};

}  // namespace ixsentry
