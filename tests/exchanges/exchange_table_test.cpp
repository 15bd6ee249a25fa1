#include "exchanges/exchange_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace ixsentry {
namespace {

using Table = std::vector<std::vector<std::string>>;

constexpr const char* header =
    "\"id\",\"status\",\"created\",\"updated\",\"version\",\"notes\",\"protocol\",\"prefix\",\"ixlan_id\"\n";

std::string row(int id, const std::string& protocol, const std::string& prefix, const std::string& ixlan) {
  return std::to_string(id) + ",ok,2010-07-29 00:00:00.000,2020-08-26 05:23:08.000,0,\"\"," + protocol + ",\"" +
         prefix + "\"," + ixlan + "\n";
}

int64_t lookup(const Table& table, const char* address) {
  const auto parsed = IPAddress::parse(address);
  EXPECT_TRUE(parsed.has_value()) << address;
  return parsed ? isIXPRangeIn(table, *parsed) : -999;
}

TEST(PrefixTableCSV, ReadsTheExportForm) {
  const Table table = parsePrefixTableCSV(std::string(header) + row(1, "IPv4", "206.223.115.0/24", "3814") +
                                          row(2, "IPv6", "2001:504:0:2::/64", "1"));
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0][7], "prefix");
  EXPECT_EQ(table[1], (std::vector<std::string>{"1", "ok", "2010-07-29 00:00:00.000", "2020-08-26 05:23:08.000", "0",
                                                "", "IPv4", "206.223.115.0/24", "3814"}));
  EXPECT_EQ(table[2][7], "2001:504:0:2::/64");
}

TEST(PrefixTableCSV, Rules) {
  struct Case {
    const char* what;
    std::string csv;
    Table expected;
  };
  const Case cases[] = {
      {"empty text", "", {}},
      {"last record without line end", "a,b\nc,d", {{"a", "b"}, {"c", "d"}}},
      {"CR LF line ends", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"CR at the very end", "a,b\r\nc,d\r", {{"a", "b"}, {"c", "d"}}},
      {"lone CR is data", "a\rx,b\n", {{"a\rx", "b"}}},
      {"blank lines skipped", "\na,b\n\n\r\nc,d\n\n", {{"a", "b"}, {"c", "d"}}},
      {"leading blanks kept", " a,  b\n", {{" a", "  b"}}},
      {"empty fields", ",\n,\n", {{"", ""}, {"", ""}}},
      {"quoted comma, break and quote",
       "\"a,b\",\"x\r\ny\",\"say \"\"hi\"\"\"\n1,2,3\n",
       {{"a,b", "x\ny", "say \"hi\""}, {"1", "2", "3"}}},
      {"empty quoted field", "\"\",x\n", {{"", "x"}}},
      {"quoted last field at the end", "a,\"b\"", {{"a", "b"}}},
      {"trailing separator makes an empty field", "a,b,\nc,d,\n", {{"a", "b", ""}, {"c", "d", ""}}},
      // Any error throws the whole table away, rows before it included.
      {"one field too many", "a,b\nc,d\ne,f,g\nh,i\n", {}},
      {"one field too few", "a,b\nc\n", {}},
      {"quote inside a bare field", "a,b\nc,d\"e\n", {}},
      {"blank before a quote", "a,b\nc, \"d\"\n", {}},
      {"text after the closing quote", "a,b\n\"c\"x,d\n", {}},
      {"unterminated quote", "a,b\nc,\"d\n", {}},
      {"lone quote at the end", "a,b\nc,\"", {}},
      {"whitespace-only line is a record", "a,b\n \n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parsePrefixTableCSV(c.csv), c.expected) << c.what;
}

TEST(ExchangeLookup, ScanRules) {
  const Table table = parsePrefixTableCSV(
      std::string(header) + row(1, "IPv4", "206.223.115.0/24", "3814") +
      row(2, "IPv6", "2001:504:0:2::/64", "1") +   // an exchange LAN with id 1
      row(3, "IPv6", "2001:7f8:3b::/48", "393") +  // holds the next row's /64
      row(4, "IPv6", "2001:7f8:3b:100::/64", "4783") + row(5, "IPv4", "not a prefix", "77") +  // skipped, scan goes on
      row(6, "IPv4", "198.32.0.0/24", "exchange") +                                            // not an integer: 0
      row(7, "IPv4", "198.32.1.0/24", "-17") + row(8, "IPv4", "198.32.2.0/24", "+18") +
      row(9, "IPv4", "198.32.3.0/24", "99999999999999999999") +  // out of range: 0
      row(10, "IPv4", "198.32.4.0/24", "") + row(11, "IPv4", "198.32.5.0/24", " 5") + row(12, "IPv4", "0.0.0.0/0", "") +
      "\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"::/0\",\"600\"\n");
  ASSERT_EQ(table.size(), 14u);

  struct Case {
    const char* address;
    int64_t expected;
  };
  const Case cases[] = {
      {"206.223.115.7", 3814},
      {"::ffff:206.223.115.7", 3814},      // mapped form found in the IPv4 prefix
      {"2001:504:0:2::9", noExchangeLAN},  // id 1 reads the same as no match
      {"2001:7f8:3b:100::1", 393},         // first row wins, not the longest
      {"2001:7f8:3b:200::1", 393},
      {"198.32.0.1", 0},
      {"198.32.1.1", -17},
      {"198.32.2.1", 18},
      {"198.32.3.1", 0},
      {"198.32.4.1", 0},
      {"198.32.5.1", 0},
      {"10.9.8.7", 0},       // the catch-all IPv4 row
      {"2001:db8::1", 600},  // the catch-all IPv6 row
  };
  for (const Case& c : cases) EXPECT_EQ(lookup(table, c.address), c.expected) << c.address;
}

TEST(ExchangeLookup, FamiliesNeverMixAndHeaderNeverMatches) {
  const Table v6Only = parsePrefixTableCSV(std::string(header) + row(1, "IPv6", "::/0", "11"));
  EXPECT_EQ(lookup(v6Only, "206.223.115.7"), noExchangeLAN);
  EXPECT_EQ(lookup(v6Only, "::ffff:206.223.115.7"), noExchangeLAN);
  EXPECT_EQ(lookup(v6Only, "::cedf:7307"), 11);
  const Table v4Only = parsePrefixTableCSV(std::string(header) + row(1, "IPv4", "0.0.0.0/0", "12"));
  EXPECT_EQ(lookup(v4Only, "2001:db8::1"), noExchangeLAN);
  EXPECT_EQ(lookup(v4Only, "::"), noExchangeLAN);
  EXPECT_EQ(lookup(v4Only, "0.0.0.0"), 12);

  // A header-only table, and one whose header would hold a prefix if it
  // were a data row but has too few fields to be read as one.
  EXPECT_EQ(lookup(parsePrefixTableCSV(header), "0.0.0.0"), noExchangeLAN);
  const Table short8 = parsePrefixTableCSV("a,b,c,d,e,f,g,0.0.0.0/0\n");
  EXPECT_EQ(lookup(short8, "1.2.3.4"), noExchangeLAN);
  // A hand-made table with rows of different lengths (the reader never makes
  // one): short rows are skipped, not read out of bounds.
  const Table ragged = {{"x"}, {"1", "", "", "", "", "", "", "10.0.0.0/8", "21"}};
  EXPECT_EQ(lookup(ragged, "10.1.1.1"), 21);
  EXPECT_EQ(lookup({}, "10.1.1.1"), noExchangeLAN);
}

std::string readSourceFile(const std::string& relative) {
  std::ifstream in(std::string(IXSENTRY_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(EmbeddedTable, HoldsEveryRowOfTheDataFile) {
  const std::string file = readSourceFile("src/exchanges/exchange-prefixes.csv");
  ASSERT_FALSE(file.empty()) << "cannot read the data file";
  EXPECT_EQ(autoDetectFile(), file) << "the embedded bytes are the data file's bytes";

  // The export has one record per line.
  const size_t lines = static_cast<size_t>(std::count(file.begin(), file.end(), '\n')) + (file.back() == '\n' ? 0 : 1);
  const Table& table = ixpCSVranges();
  ASSERT_EQ(table.size(), lines);
  ASSERT_GT(table.size(), 1u);
  EXPECT_EQ(table[0], (std::vector<std::string>{"id", "status", "created", "updated", "version", "notes", "protocol",
                                                "prefix", "ixlan_id"}));
  // Every data row's prefix is one the lookup can use, in the family its
  // protocol column names.
  for (size_t i = 1; i < table.size(); ++i) {
    ASSERT_EQ(table[i].size(), 9u) << "row " << i;
    const auto prefix = IPPrefix::parse(table[i][7]);
    ASSERT_TRUE(prefix.has_value()) << table[i][7];
    EXPECT_EQ(prefix->address.isIPv4, table[i][6] == "IPv4") << table[i][7];
  }
}

TEST(EmbeddedTable, LookupUsesIt) {
  // Nothing but the header comes before the first data row, so the first
  // row's own prefix address finds its exchange LAN (or reads as none when
  // that id is 1).
  const Table& table = ixpCSVranges();
  ASSERT_GT(table.size(), 1u);
  const auto first = IPPrefix::parse(table[1][7]);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(isIXPRange(first->address), std::stoll(table[1][8]));
  EXPECT_EQ(isIXPRange(*IPAddress::parse("127.0.0.1")), noExchangeLAN);
  EXPECT_EQ(isIXPRange(*IPAddress::parse("::1")), noExchangeLAN);
}

// A quarantine check needs the whole LAN of a member's address: every prefix
// listed under its exchange LAN id, of both families, and nothing else.
TEST(EmbeddedTable, PrefixesOfOneExchangeLAN) {
  const Table& table = ixpCSVranges();
  const int64_t lan = isIXPRange(*IPAddress::parse("206.223.115.7"));
  size_t rows = 0;
  for (size_t i = 1; i < table.size(); ++i) rows += table[i][8] == std::to_string(lan) ? 1 : 0;
  const std::vector<IPPrefix> prefixes = exchangeLANPrefixes(lan);
  EXPECT_EQ(prefixes.size(), rows);
  bool ipv4 = false, ipv6 = false;
  for (const IPPrefix& prefix : prefixes) {
    EXPECT_EQ(isIXPRange(prefix.address), lan) << prefix.text();
    (prefix.address.isIPv4 ? ipv4 : ipv6) = true;
  }
  EXPECT_TRUE(ipv4 && ipv6);
  EXPECT_TRUE(exchangeLANPrefixes(noExchangeLAN).empty());
  EXPECT_TRUE(exchangeLANPrefixes(-5).empty());
}

}  // namespace
}  // namespace ixsentry
