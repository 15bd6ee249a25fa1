// Reads arbitrary bytes as the exchange prefix table and looks addresses up
// in what was read. Checks what must hold for any table text:
// - the table is empty, or every record has as many fields as the header;
// - writing the records back out with every field quoted (with LF or CR LF
//   line ends) reads back to the same records, up to a CR LF inside a field,
//   which reads as LF; one more record with the header's field count is
//   added, one with a field more empties the table;
// - lookups never crash; an empty table finds nothing; an IPv4 address gives
//   the same answer in its IPv4-mapped IPv6 form; the first containing row
//   decides, so rows behind a row that holds the address change nothing, and
//   neither do rows of the other address family.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exchanges/exchange_table.h"
#include "fuzz_invariant.h"

namespace {

using ixsentry::IPAddress;
using ixsentry::IPPrefix;
using Table = std::vector<std::vector<std::string>>;

using ixsentry::fuzzing::require;

void appendQuoted(std::string& out, const std::string& field) {
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void appendRecord(std::string& out, const std::vector<std::string>& record, std::string_view lineEnd) {
  for (size_t i = 0; i < record.size(); ++i) {
    if (i > 0) out.push_back(',');
    appendQuoted(out, record[i]);
  }
  out += lineEnd;
}

// A CR LF inside a quoted field reads as LF, so a field read from "\r\r\n"
// holds "\r\n" and comes back from its quoted form as "\n": what a second
// reading gives is the first with each CR LF pair, left to right, made LF.
Table crlfAsLF(const Table& table) {
  Table out = table;
  for (auto& record : out) {
    for (std::string& field : record) {
      std::string folded;
      for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\r' && i + 1 < field.size() && field[i + 1] == '\n') continue;
        folded.push_back(field[i]);
      }
      field = std::move(folded);
    }
  }
  return out;
}

std::string written(const Table& table, std::string_view lineEnd) {
  std::string out;
  for (const auto& record : table) appendRecord(out, record, lineEnd);
  return out;
}

void checkReading(const Table& table) {
  if (table.empty()) return;
  const size_t fields = table.front().size();
  require(fields > 0, "a record without fields");
  for (const auto& record : table)
    require(record.size() == fields, "a record with another field count than the header");
  const Table reread = crlfAsLF(table);

  for (std::string_view lineEnd : {std::string_view("\n"), std::string_view("\r\n")}) {
    const std::string text = written(table, lineEnd);
    require(ixsentry::parsePrefixTableCSV(text) == reread, "quoted records do not read back the same");

    std::vector<std::string> extra(fields, "x,\"y\"\nz");
    Table longer = reread;
    longer.push_back(extra);
    std::string withExtra = text;
    appendRecord(withExtra, extra, lineEnd);
    require(ixsentry::parsePrefixTableCSV(withExtra) == longer, "a well-formed record appended is not read");

    extra.emplace_back();
    withExtra = text;
    appendRecord(withExtra, extra, lineEnd);
    require(ixsentry::parsePrefixTableCSV(withExtra).empty(), "a record with one field too many kept the table");
  }
  // Without the line end after the last record.
  std::string text = written(table, "\n");
  text.pop_back();
  require(ixsentry::parsePrefixTableCSV(text) == reread, "the last record without its line end reads differently");
}

IPAddress mapped(const IPAddress& ipv4) {
  IPAddress out;
  out.isIPv4 = false;
  out.bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, ipv4.bytes[0], ipv4.bytes[1], ipv4.bytes[2], ipv4.bytes[3]};
  return out;
}

// The highest address of a prefix: all bits below its length set.
IPAddress lastAddress(const IPPrefix& prefix) {
  IPAddress out = prefix.address;
  const int bits = out.isIPv4 ? 32 : 128;
  for (int bit = prefix.length; bit < bits; ++bit) out.bytes[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
  return out;
}

// The table without the rows whose prefix is of the other family.
Table sameFamilyOnly(const Table& table, bool ipv4) {
  Table out;
  for (const auto& record : table) {
    if (record.size() > 7) {
      const auto prefix = IPPrefix::parse(record[7]);
      if (prefix && prefix->address.isIPv4 != ipv4) continue;
    }
    out.push_back(record);
  }
  return out;
}

void checkLookup(const Table& table, const Table& v4Rows, const Table& v6Rows, const IPAddress& address) {
  const int64_t found = ixsentry::isIXPRangeIn(table, address);
  if (table.empty()) require(found == ixsentry::noExchangeLAN, "an empty table found an exchange");
  // An IPv4-mapped IPv6 address is looked up as the IPv4 address it carries.
  const bool ipv4 = address.isIPv4 || IPAddress::fromIPv6(address.bytes).isIPv4;
  require(ixsentry::isIXPRangeIn(ipv4 ? v4Rows : v6Rows, address) == found,
          "rows of the other address family changed a lookup");
  if (address.isIPv4) {
    require(ixsentry::isIXPRangeIn(table, mapped(address)) == found, "the IPv4-mapped form looks up differently");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<IPAddress> fixedProbes = [] {
    std::vector<IPAddress> probes;
    for (const char* text : {"0.0.0.0", "255.255.255.255", "192.0.2.1", "206.223.115.1", "::", "::1", "ff02::1",
                             "2001:db8::1", "2001:504:0:2::1"}) {
      const auto address = IPAddress::parse(text);
      require(address.has_value(), "a fixed probe does not parse");
      probes.push_back(*address);
    }
    return probes;
  }();

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Table table = ixsentry::parsePrefixTableCSV(text);
  checkReading(table);

  const Table v4Rows = sameFamilyOnly(table, true);
  const Table v6Rows = sameFamilyOnly(table, false);
  for (const IPAddress& probe : fixedProbes) checkLookup(table, v4Rows, v6Rows, probe);

  // Each row's own prefix, at its first and last address, is decided no later
  // than that row. Only the first rows: lookups scan the whole table.
  const size_t rows = std::min<size_t>(table.size(), 24);
  for (size_t k = 0; k < rows; ++k) {
    if (table[k].size() < 9) continue;
    const auto prefix = IPPrefix::parse(table[k][7]);
    if (!prefix) continue;
    const Table upToRow(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(k) + 1);
    for (const IPAddress& address : {prefix->address, lastAddress(*prefix)}) {
      require(prefix->contains(address), "a prefix does not hold its own address");
      checkLookup(table, v4Rows, v6Rows, address);
      // A mapped address inside an IPv6 prefix shorter than /96 is looked up
      // as IPv4, which that prefix does not hold.
      if (!prefix->contains(address.isIPv4 ? address : IPAddress::fromIPv6(address.bytes))) continue;
      require(ixsentry::isIXPRangeIn(upToRow, address) == ixsentry::isIXPRangeIn(table, address),
              "a row behind the first containing row changed a lookup");
    }
  }
  return 0;
}
