/*
 * Stateless helpers that turn times, ages and exchange ids into text and parse whole numbers back,
 * giving a fallback text or nullopt where there is no proper result.
 */
#include "receiver/core/text.h"

#include <charconv>

#include "wire/rfc3339_time.h"

namespace ixsentry::receiver {

std::optional<std::string> rfc3339Text(int64_t unixSeconds, uint32_t nanoseconds) {
  std::string quoted;
  if (!appendRFC3339Time(quoted, CaptureTime{unixSeconds, nanoseconds, 0})) return std::nullopt;
  // The time was appended between quotes, so the first and last characters are cut off.
  return quoted.substr(1, quoted.size() - 2);
}

std::string timeText(int64_t seconds, uint32_t nanoseconds) { return rfc3339Text(seconds, nanoseconds).value_or("?"); }

std::string ageText(int64_t now, int64_t then) {
  const bool past = then <= now;
  // Unsigned, so that times at the ends of the range cannot overflow.
  const uint64_t seconds = past ? static_cast<uint64_t>(now) - static_cast<uint64_t>(then)
                                : static_cast<uint64_t>(then) - static_cast<uint64_t>(now);
  if (seconds < 60) return "just now";
  std::string amount;
  // Each limit is exclusive and division drops the remainder: 172799 seconds give "47 h", 172800
  // give "2 d".
  if (seconds < 3600) {
    amount = std::to_string(seconds / 60) + " min";
  } else if (seconds < 2 * 86400) {
    amount = std::to_string(seconds / 3600) + " h";
  } else {
    amount = std::to_string(seconds / 86400) + " d";
  }
  return past ? amount + " ago" : "in " + amount;
}

std::string exchangeText(const MemberLookup* members, int64_t exchangeId) {
  std::optional<std::string> name = members ? members->exchangeName(exchangeId) : std::nullopt;
  return name ? *name + " (exchange LAN " + std::to_string(exchangeId) + ")"
              : "Exchange LAN " + std::to_string(exchangeId);
}

std::optional<int64_t> integerText(std::string_view text) {
  int64_t value;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both checks are needed: "12x" parses as 12 without an error but stops before the end, while
  // empty or out-of-range text sets the error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace ixsentry::receiver
