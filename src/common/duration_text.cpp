#include "common/duration_text.h"

#include <charconv>
#include <cstdint>

namespace ixsentry {

std::optional<int64_t> parseInteger(std::string_view text) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

namespace {

std::optional<std::chrono::seconds> parseCountAndUnit(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  int64_t unit = 0;
  switch (text.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    default: return std::nullopt;
  }
  const std::optional<int64_t> count = parseInteger(text.substr(0, text.size() - 1));
  if (!count || *count < 1 || *count > INT64_MAX / 86400 / 1000) return std::nullopt;
  return std::chrono::seconds(*count * unit);
}

std::optional<std::chrono::seconds> parseSecondsOrClock(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (const std::optional<int64_t> plain = parseInteger(text)) {
    if (*plain <= 0) return std::nullopt;
    return std::chrono::seconds(*plain);
  }
  int64_t total = 0;
  while (!text.empty()) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || digits == text.size() || digits > 9) return std::nullopt;
    const int64_t value = *parseInteger(text.substr(0, digits));
    switch (text[digits]) {
      case 'h': total += value * 3600; break;
      case 'm': total += value * 60; break;
      case 's': total += value; break;
      default: return std::nullopt;
    }
    text.remove_prefix(digits + 1);
  }
  if (total <= 0) return std::nullopt;
  return std::chrono::seconds(total);
}

}  // namespace

std::optional<std::chrono::seconds> parseDuration(std::string_view text, DurationForm form) {
  return form == DurationForm::CountAndUnit ? parseCountAndUnit(text) : parseSecondsOrClock(text);
}

}  // namespace ixsentry
