// The texts of times and numbers as the receiver writes and reads them, alike
// in its answers, pages, JSON and mails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "receiver/core/member_lookup.h"

namespace ixsentry::receiver {

// "2021-03-01T12:00:05.00012Z", in UTC with the fraction's trailing zeros
// trimmed; nullopt for a time RFC 3339 cannot write (a year past 9999).
std::optional<std::string> rfc3339Text(int64_t unixSeconds, uint32_t nanoseconds = 0);

// RFC 3339, or "?" for a time it cannot write.
std::string timeText(int64_t seconds, uint32_t nanoseconds = 0);

// How far `then` is from `now`, as pages show it beside a time: "just now"
// within a minute either way, then "5 min ago", "3 h ago" (under two
// days), "12 d ago"; a time to come "in 5 min", "in 3 h", "in 12 d".
// Counts are whole and round down.
std::string ageText(int64_t now, int64_t then);

// "DE-CIX Frankfurt (exchange LAN 31)", or "Exchange LAN 31" without a name
// (or without an export).
std::string exchangeText(const MemberLookup* members, int64_t exchangeId);

// A whole decimal number, nothing around it.
std::optional<int64_t> integerText(std::string_view text);

}  // namespace ixsentry::receiver
