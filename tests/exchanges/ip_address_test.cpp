/*
 * Checks how IPv4 and IPv6 addresses and prefixes are read from text or raw bytes, written back in
 * canonical form, and matched against each other. Most tests walk a table of literal cases and
 * print the failing case's text, so a new rule usually needs just a new row. One rule runs through
 * them: an IPv4-mapped IPv6 address becomes plain IPv4 however it arrives, and the family then
 * decides what a prefix can contain. The containment cases build their inputs with the same
 * parsers, so a parsing fault can show up there too.
 */
#include "exchanges/ip_address.h"

#include <gtest/gtest.h>

namespace ixsentry {
namespace {

TEST(IPAddress, ParsesAndWritesBack) {
  struct Case {
    const char* text;
    bool isIPv4;
    const char* written;  // the canonical form
  };
  const Case cases[] = {
      {"0.0.0.0", true, "0.0.0.0"},
      {"206.223.115.7", true, "206.223.115.7"},
      {"255.255.255.255", true, "255.255.255.255"},
      {"::", false, "::"},
      {"::1", false, "::1"},
      {"1::", false, "1::"},
      {"2001:DB8::A", false, "2001:db8::a"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", false, "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", false, "2001:db8::1:0:0:1"},     // first of equal runs
      {"2001:0:0:1:0:0:0:1", false, "2001:0:0:1::1"},           // the longest run
      {"2001:db8:0:1:1:1:1:1", false, "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"2001:db8::1:1:1:1:1", false, "2001:db8:0:1:1:1:1:1"},
      {"fe80::1:2:3:4", false, "fe80::1:2:3:4"},
      {"1:2:3:4:5:6:7:8", false, "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7::", false, "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", false, "0:2:3:4:5:6:7:8"},
      {"::1.2.3.4", false, "::102:304"},  // IPv4-compatible is plain IPv6
      {"64:ff9b::192.0.2.33", false, "64:ff9b::c000:221"},
      {"::ffff:206.223.115.7", true, "206.223.115.7"},  // mapped counts as IPv4
  };
  for (const Case& c : cases) {
    const auto address = IPAddress::parse(c.text);
    // Must be an ASSERT, because the lines below dereference the optional; the first refused text
    // therefore ends the test and later rows go unchecked.
    ASSERT_TRUE(address.has_value()) << c.text;
    EXPECT_EQ(address->isIPv4, c.isIPv4) << c.text;
    EXPECT_EQ(address->text(), c.written) << c.text;
  }
  // The mapped form written in hexadecimal is the same IPv4 address.
  const auto mappedHex = IPAddress::parse("::FFFF:cedf:7307");
  ASSERT_TRUE(mappedHex.has_value());
  // Compares the address values rather than their text: cedf:7307 holds the bytes 206, 223, 115
  // and 7.
  EXPECT_EQ(*mappedHex, *IPAddress::parse("206.223.115.7"));
}

TEST(IPAddress, RefusesMalformedText) {
  // A dotted tail fills two of the eight groups, so seven groups before it are one too many. A
  // "::" next to eight written groups is refused as well, having no zero group left to stand for.
  const char* cases[] = {
      "",
      "1.2.3",
      "1.2.3.4.5",
      "256.1.1.1",
      "1.2.3.04",
      "01.2.3.4",
      "1..2.3",
      "1.2.3.4 ",
      " 1.2.3.4",
      "1.2.3.-4",
      "+1.2.3.4",
      "a.b.c.d",
      ":",
      ":::",
      "1:2",
      "1:2:3:4:5:6:7:8:9",
      "1::2::3",
      ":1::",
      "1::2:",
      "12345::",
      "g::",
      "1:2:3:4:5:6:7:8::",
      "1::2:3:4:5:6:7:8",
      "fe80::1%eth0",
      "::1/64",
      "1:2:3:4:5:6:7:1.2.3.4",
      "::1.2.3",
      "::1.2.3.4:5",
      "1.2.3.4::",
      "::ffff:1.2.3.256",
  };
  // The quotes in the message make an empty text or a stray blank visible.
  for (const char* text : cases) EXPECT_FALSE(IPAddress::parse(text).has_value()) << '"' << text << '"';
}

TEST(IPAddress, FromKernelBytes) {
  EXPECT_EQ(IPAddress::fromIPv4({192, 0, 2, 1}).text(), "192.0.2.1");
  // The braces zero all sixteen bytes; the mapped form needs the first ten to be zero, followed by
  // two of 0xff and the four IPv4 bytes.
  std::array<uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 192;
  mapped[15] = 1;
  EXPECT_TRUE(IPAddress::fromIPv6(mapped).isIPv4);
  EXPECT_EQ(IPAddress::fromIPv6(mapped).text(), "192.0.0.1");
  std::array<uint8_t, 16> linkLocal{0xfe, 0x80};
  linkLocal[15] = 0x42;
  EXPECT_EQ(IPAddress::fromIPv6(linkLocal).text(), "fe80::42");
}

TEST(IPPrefix, ParseAndText) {
  struct Case {
    const char* text;
    const char* written;  // nullptr: refused
  };
  // A mapped prefix loses the 96 bits ahead of its IPv4 part, so /104 becomes /8.
  const Case cases[] = {
      {"206.223.115.0/24", "206.223.115.0/24"},
      {"192.0.2.10/24", "192.0.2.10/24"},  // host bits kept as given
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"10.0.0.1/32", "10.0.0.1/32"},
      {"2001:7F8:3B::/48", "2001:7f8:3b::/48"},
      {"2001:db8::10/64", "2001:db8::10/64"},
      {"::/0", "::/0"},
      {"::1/128", "::1/128"},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8"},  // mapped and covering the mapping: IPv4
      {"10.0.0.0/33", nullptr},
      {"::/129", nullptr},
      {"10.0.0.0/", nullptr},
      {"10.0.0.0", nullptr},
      {"10.0.0.0/024", nullptr},
      {"10.0.0.0/+24", nullptr},
      {"10.0.0.0/24 ", nullptr},
      {"10.0.0.0/2a", nullptr},
      {"fe80::/10%eth0", nullptr},
      {"fe80::%eth0/10", nullptr},
      {"prefix", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const auto prefix = IPPrefix::parse(c.text);
    // Refused rows stop here, since there is no prefix to write back.
    if (c.written == nullptr) {
      EXPECT_FALSE(prefix.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(prefix.has_value()) << c.text;
    EXPECT_EQ(prefix->text(), c.written) << c.text;
  }
}

TEST(IPPrefix, Contains) {
  struct Case {
    const char* prefix;
    const char* address;
    bool contained;
  };
  // Lengths off a byte boundary test the partial byte: /23 leaves one free bit in the third byte,
  // so 136 and 137 match but 138 doesn't. Likewise /61 leaves three free bits in the fourth group,
  // admitting 0 to 7 but not 8.
  const Case cases[] = {
      {"206.223.115.0/24", "206.223.115.0", true},
      {"206.223.115.0/24", "206.223.115.255", true},
      {"206.223.115.0/24", "206.223.116.0", false},
      {"206.223.115.0/24", "206.223.114.255", false},
      {"208.115.136.0/23", "208.115.137.9", true},
      {"208.115.136.0/23", "208.115.138.1", false},
      {"192.0.2.77/24", "192.0.2.1", true},  // host bits of the prefix are ignored
      {"10.0.0.0/0", "203.0.113.9", true},
      {"10.0.0.1/32", "10.0.0.1", true},
      {"10.0.0.1/32", "10.0.0.2", false},
      {"2001:7f8:3b::/48", "2001:7f8:3b:100::1", true},
      {"2001:7f8:3b::/48", "2001:7f8:3c::1", false},
      {"2001:db8::/61", "2001:db8:0:7::1", true},
      {"2001:db8::/61", "2001:db8:0:8::1", false},
      {"::/0", "2001:db8::1", true},
      // Families never mix, not even for /0.
      {"::/0", "10.0.0.1", false},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"::/0", "::ffff:10.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", true},
      {"10.0.0.0/8", "::a00:1", false},  // IPv4-compatible is not IPv4
  };
  for (const Case& c : cases) {
    const auto prefix = IPPrefix::parse(c.prefix);
    const auto address = IPAddress::parse(c.address);
    ASSERT_TRUE(prefix && address) << c.prefix << " " << c.address;
    EXPECT_EQ(prefix->contains(*address), c.contained) << c.prefix << " " << c.address;
  }
}

}  // namespace
}  // namespace ixsentry
