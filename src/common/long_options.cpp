#include "common/long_options.h"

#include <algorithm>

namespace ixsentry {

Result<std::optional<LongOption>> LongOptions::next() {
  if (at_ >= arguments_.size()) return std::nullopt;
  std::string_view text = arguments_[at_++];
  if (text == "-h" || text == "--help") return LongOption{"help", {}};
  if (!text.starts_with("--") || text.size() == 2) return fail("unexpected argument " + std::string(text));
  text.remove_prefix(2);
  LongOption option{text, {}};
  std::optional<std::string_view> value;
  if (const size_t equals = text.find('='); equals != std::string_view::npos) {
    option.name = text.substr(0, equals);
    value = text.substr(equals + 1);
  }
  const auto named = [&option](std::span<const std::string_view> names) {
    return std::find(names.begin(), names.end(), option.name) != names.end();
  };
  if (named(flags_)) {
    if (value) return fail("--" + std::string(option.name) + " takes no value");
    return option;
  }
  if (!named(valued_)) return fail("unknown option --" + std::string(option.name));
  if (!value) {
    if (at_ >= arguments_.size()) return fail("--" + std::string(option.name) + " needs a value");
    value = arguments_[at_++];
  }
  option.value = std::string(*value);
  return option;
}

}  // namespace ixsentry
