/*
 * Converts capture times to RFC 3339 text in quotation marks, and reads such text back without
 * them, using its own calendar arithmetic. Writing shifts the instant into its zone, splits it
 * into days and seconds of the day, and turns the days into a date; reading runs those steps
 * backwards. The reader then passes its result through the writer and accepts the text only if it
 * comes back identical, so a change to the written notation also changes what is accepted.
 */
#include "wire/rfc3339_time.h"

#include <cstdint>

namespace ixsentry {
namespace {

constexpr int64_t secondsPerDay = 86400;
// 0000-01-01T00:00:00 and 9999-12-31T23:59:59 as seconds since the epoch, in
// the local time of the offset being written.
constexpr int64_t firstWritableSecond = -62167219200;
constexpr int64_t lastWritableSecond = 253402300799;
constexpr int64_t nanosecondsPerSecond = 1000000000;

struct CivilDate {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Proleptic Gregorian date of a day count since 1970-01-01 (days may be
// negative), by whole 400-year eras.
CivilDate civilFromDays(int64_t days) {
  days += 719468;  // shift the epoch to 0000-03-01
  // Division truncates towards zero, so negative counts are lowered first to round down: -1
  // belongs to era -1, not 0.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  // Takes out the leap days before dividing by 365. The last term matters only on the era's final
  // day, 146096, which would otherwise give year 400 instead of 399.
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;  // 0 = March
  const unsigned day = static_cast<unsigned>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
  const unsigned month = static_cast<unsigned>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
  const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// Fills from the right with leading zeros, so 5 in width 2 gives "05". Digits beyond the width are
// dropped, so callers must pass values that fit.
void putDigits(char* at, uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

Result<void> appendRFC3339Time(std::string& out, const CaptureTime& when) {
  const int64_t offset = when.utcOffsetSeconds;
  if (offset <= -secondsPerDay || offset >= secondsPerDay) {
    return fail("TimeDetected: zone offset outside of range (-24h, +24h)");
  }
  // A nanosecond count of a second or more is carried into the seconds
  // rather than written as a ten-digit fraction.
  int64_t seconds = when.unixSeconds;
  uint32_t nanoseconds = when.nanoseconds;
  if (nanoseconds >= nanosecondsPerSecond) {
    // A 32-bit count can carry at most 4 seconds; 1500000000 carries 1 and leaves 500000000. A sum
    // that would overflow is held at INT64_MAX, which the range check below refuses.
    const int64_t carry = nanoseconds / nanosecondsPerSecond;
    if (seconds > INT64_MAX - carry)
      seconds = INT64_MAX;
    else
      seconds += carry;
    nanoseconds %= nanosecondsPerSecond;
  }
  // Checked before adding the offset so that extreme counts cannot overflow.
  if (seconds < firstWritableSecond - secondsPerDay || seconds > lastWritableSecond + secondsPerDay ||
      seconds + offset < firstWritableSecond || seconds + offset > lastWritableSecond) {
    return fail("TimeDetected: year outside of range [0,9999]");
  }
  const int64_t local = seconds + offset;
  // Rounds down for times before 1970: local second -1 gives day -1 and second 86399, that is
  // 1969-12-31T23:59:59.
  const int64_t days = (local >= 0 ? local : local - (secondsPerDay - 1)) / secondsPerDay;
  const int64_t secondOfDay = local - days * secondsPerDay;
  const CivilDate date = civilFromDays(days);

  // "YYYY-MM-DDTHH:MM:SS" + ".nnnnnnnnn" + "+hh:mm", with the quotation marks.
  char text[1 + 19 + 10 + 6 + 1];
  char* at = text;
  *at++ = '"';
  putDigits(at, static_cast<uint64_t>(date.year), 4);
  at[4] = '-';
  putDigits(at + 5, date.month, 2);
  at[7] = '-';
  putDigits(at + 8, date.day, 2);
  at[10] = 'T';
  putDigits(at + 11, static_cast<uint64_t>(secondOfDay / 3600), 2);
  at[13] = ':';
  putDigits(at + 14, static_cast<uint64_t>(secondOfDay / 60 % 60), 2);
  at[16] = ':';
  putDigits(at + 17, static_cast<uint64_t>(secondOfDay % 60), 2);
  at += 19;
  // Trailing zeros are cut, so 500000000 becomes ".5". The nonzero test guarantees that the loop
  // meets a digit to stop at.
  if (nanoseconds != 0) {
    *at = '.';
    putDigits(at + 1, nanoseconds, 9);
    int digits = 9;
    while (at[digits] == '0') --digits;  // the last digit kept is never zero
    at += 1 + digits;
  }
  if (offset == 0) {
    *at++ = 'Z';
  } else {
    const int64_t magnitude = offset < 0 ? -offset : offset;
    *at = offset < 0 ? '-' : '+';
    putDigits(at + 1, static_cast<uint64_t>(magnitude / 3600), 2);
    at[3] = ':';
    putDigits(at + 4, static_cast<uint64_t>(magnitude / 60 % 60), 2);
    at += 6;
  }
  *at++ = '"';
  out.append(text, static_cast<size_t>(at - text));
  return {};
}

// ---- Reading ---------------------------------------------------------------

namespace {

// Inverse of civilFromDays. Years start in March, so a leap day comes last; 2021-03-01 is era 5,
// day 7670 of it, giving 18687.
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

bool digitsAt(std::string_view text, size_t at, size_t count, int64_t& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// The month indexes the table, so it must already be known to be 1 to 12; the caller's range test
// checks that first.
unsigned daysInMonth(int64_t year, int64_t month) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

Result<CaptureTime> parseRFC3339(std::string_view text) {
  int64_t year, month, day, hour, minute, second;
  // Twenty characters are the 19 of date and time plus at least one for the zone, so the fixed
  // positions and text[19] are in bounds.
  if (text.size() < 20 || !digitsAt(text, 0, 4, year) || text[4] != '-' || !digitsAt(text, 5, 2, month) ||
      text[7] != '-' || !digitsAt(text, 8, 2, day) || text[10] != 'T' || !digitsAt(text, 11, 2, hour) ||
      text[13] != ':' || !digitsAt(text, 14, 2, minute) || text[16] != ':' || !digitsAt(text, 17, 2, second)) {
    return fail("not a date and time in the form 2021-03-01T12:00:05Z");
  }
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 || second > 59) {
    return fail("no such date or time of day");
  }
  size_t at = 19;
  uint32_t nanoseconds = 0;
  if (text[at] == '.') {
    size_t digits = 0;
    ++at;
    // Takes up to ten digits so that a tenth is noticed and refused; the value may have wrapped by
    // then, but it is not used.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 10) {
      nanoseconds = nanoseconds * 10 + static_cast<uint32_t>(text[at] - '0');
      ++at;
      ++digits;
    }
    if (digits == 0 || digits > 9) return fail("the fraction of a second has no digits or more than nine");
    // Scales the fraction to nanoseconds: ".25" is read as 25 and multiplied by ten seven times,
    // giving 250000000.
    for (size_t i = digits; i < 9; ++i) nanoseconds *= 10;
  }
  int64_t offset = 0;
  if (at < text.size() && text[at] == 'Z') {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int64_t offsetHours, offsetMinutes;
    if (!digitsAt(text, at + 1, 2, offsetHours) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !digitsAt(text, at + 4, 2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59) {
      return fail("the zone offset is not +hh:mm");
    }
    offset = (offsetHours * 3600 + offsetMinutes * 60) * (text[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return fail("no zone");
  }
  if (at != text.size()) return fail("text after the time");

  CaptureTime when;
  // The text holds local time, so the offset is subtracted: 12:00:05+01:00 is 11:00:05 UTC.
  when.unixSeconds = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                     hour * 3600 + minute * 60 + second - offset;
  when.nanoseconds = nanoseconds;
  when.utcOffsetSeconds = static_cast<int32_t>(offset);
  // The daemon writes one notation only (no trailing fraction zeros, "Z" for
  // UTC): writing the value back must give the same text. A batch reads a
  // time per record, so the text is written into the thread's own room
  // rather than a new string each time.
  thread_local std::string written;
  written.clear();
  // The offset must still be set here for the local time to match. The written form has two
  // quotation marks more than the input, hence the + 2 and the substr from 1.
  if (!appendRFC3339Time(written, when) || written.size() != text.size() + 2 ||
      std::string_view(written).substr(1, text.size()) != text) {
    return fail("not in the daemon's notation (trailing fraction zeros, or an offset for UTC)");
  }
  // Only the instant is handed back; the zone it was written in is dropped.
  when.utcOffsetSeconds = 0;
  return when;
}

}  // namespace ixsentry
