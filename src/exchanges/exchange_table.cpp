#include "exchanges/exchange_table.h"

#include <charconv>

#include "common/log.h"
#include "exchanges/exchange_files.h"
#include "exchanges/host_interfaces.h"

namespace ixsentry {

namespace {

constexpr size_t prefixField = 7;   // "prefix"
constexpr size_t ixlanIdField = 8;  // "ixlan_id"

// The exchange LAN id column read as a decimal integer with an optional
// sign; anything else (including a value too large) gives 0.
int64_t exchangeLANId(const std::string& field) {
  std::string_view digits = field;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') return 0;
  uint64_t magnitude = 0;
  const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (result.ec != std::errc() || result.ptr != digits.data() + digits.size()) return 0;
  if (negative) {
    if (magnitude > uint64_t{1} << 63) return 0;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return 0;
  return static_cast<int64_t>(magnitude);
}

}  // namespace

std::string_view autoDetectFile() { return exchange_files::exchangePrefixesCSV; }

const std::vector<std::vector<std::string>>& ixpCSVranges() {
  static const std::vector<std::vector<std::string>> table = parsePrefixTableCSV(autoDetectFile());
  return table;
}

namespace {
// Loads the table while the process initialises, before the entry point and
// before any thread exists, so later readers only ever see the finished table.
[[maybe_unused]] const bool tableLoadedAtStart = !ixpCSVranges().empty();
}  // namespace

namespace {

struct ExchangeRange {
  IPPrefix prefix;
  int64_t exchange;
};

// The rows of `table` that name a prefix, in file order (the header's
// "prefix" drops out here).
std::vector<ExchangeRange> exchangeRanges(const std::vector<std::vector<std::string>>& table) {
  std::vector<ExchangeRange> ranges;
  for (const std::vector<std::string>& record : table) {
    if (record.size() <= ixlanIdField) continue;
    const auto prefix = IPPrefix::parse(record[prefixField]);
    if (prefix) ranges.push_back({*prefix, exchangeLANId(record[ixlanIdField])});
  }
  return ranges;
}

int64_t firstRangeHolding(const std::vector<ExchangeRange>& ranges, const IPAddress& i) {
  // An IPv4 address in mapped IPv6 form is looked up as the IPv4 address.
  const IPAddress candidate = i.isIPv4 ? i : IPAddress::fromIPv6(i.bytes);
  for (const ExchangeRange& range : ranges) {
    if (range.prefix.contains(candidate)) return range.exchange;
  }
  return noExchangeLAN;
}

// The embedded table's prefixes parsed once: the receiver looks up the
// addresses of every batch it takes, and parsing 2,600 prefixes per lookup
// would cost a quarter of a millisecond each time.
const std::vector<ExchangeRange>& embeddedRanges() {
  static const std::vector<ExchangeRange> ranges = exchangeRanges(ixpCSVranges());
  return ranges;
}
[[maybe_unused]] const bool rangesParsedAtStart = !embeddedRanges().empty();

}  // namespace

int64_t isIXPRangeIn(const std::vector<std::vector<std::string>>& table, const IPAddress& i) {
  return firstRangeHolding(exchangeRanges(table), i);
}

int64_t isIXPRange(const IPAddress& i) { return firstRangeHolding(embeddedRanges(), i); }

std::vector<IPPrefix> exchangeLANPrefixes(int64_t exchangeId) {
  std::vector<IPPrefix> prefixes;
  if (exchangeId == noExchangeLAN) return prefixes;
  for (const ExchangeRange& range : embeddedRanges()) {
    if (range.exchange == exchangeId) prefixes.push_back(range.prefix);
  }
  return prefixes;
}

std::string autoDetectIXPInterfaces() {
  const Result<std::vector<std::string>> names = listHostInterfaces();
  if (!names) {
    logf("cannot auto detect interfaces! %v", names.error().message);
    return "";
  }
  std::string detected;
  for (const std::string& name : *names) {
    // An interface that went away since the listing, or whose addresses
    // cannot be read, holds no exchange address.
    const Result<std::optional<std::vector<IPPrefix>>> addresses = interfaceAddresses(name);
    if (!addresses || !*addresses) continue;
    bool onExchange = false;
    // Every address is looked up, with no early stop.
    for (const IPPrefix& address : **addresses) {
      if (isIXPRange(address.address) != noExchangeLAN) onExchange = true;
    }
    if (!onExchange) continue;
    if (!detected.empty()) detected.push_back(',');
    detected += name;
  }
  return detected;
}

int64_t exchangeOfAddresses(const std::vector<std::string>& addresses) {
  int64_t exchange = 0;
  for (const std::string& text : addresses) {
    std::optional<IPPrefix> parsed = IPPrefix::parse(text);
    if (!parsed) continue;
    int64_t found = isIXPRange(parsed->address);
    if (found != noExchangeLAN) exchange = found;
  }
  return exchange;
}

}  // namespace ixsentry
