// Durations on the programs' command lines, in the two forms their options
// take.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ixsentry {

enum class DurationForm {
  // One count and one unit: "90s", "30m", "24h", "7d" (the receiver's
  // retention, incident and notification options).
  CountAndUnit,
  // Plain seconds, or counts of hours, minutes and seconds one after another:
  // "900", "15m", "90s", "2h30m" (the quarantine tool's capture time).
  SecondsOrClock,
};

// A whole number in from_chars' syntax (a leading '-' allowed, no '+'), all
// of `text`; nullopt for anything else or a number past 64 bits.
std::optional<int64_t> parseInteger(std::string_view text);

// A positive duration written in `form`; nullopt for any other text.
std::optional<std::chrono::seconds> parseDuration(std::string_view text, DurationForm form);

}  // namespace ixsentry
