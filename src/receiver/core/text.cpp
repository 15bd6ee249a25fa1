#include "receiver/core/text.h"

#include <charconv>

#include "wire/rfc3339_time.h"

namespace ixsentry::receiver {

std::optional<std::string> rfc3339Text(int64_t unixSeconds, uint32_t nanoseconds) {
  std::string quoted;
  if (!appendRFC3339Time(quoted, CaptureTime{unixSeconds, nanoseconds, 0})) return std::nullopt;
  return quoted.substr(1, quoted.size() - 2);
}

std::string timeText(int64_t seconds, uint32_t nanoseconds) { return rfc3339Text(seconds, nanoseconds).value_or("?"); }

std::string exchangeText(const MemberLookup* members, int64_t exchangeId) {
  std::optional<std::string> name = members ? members->exchangeName(exchangeId) : std::nullopt;
  return name ? *name + " (exchange LAN " + std::to_string(exchangeId) + ")"
              : "Exchange LAN " + std::to_string(exchangeId);
}

std::optional<int64_t> integerText(std::string_view text) {
  int64_t value;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace ixsentry::receiver
