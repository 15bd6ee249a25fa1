/*
 * Pins the JSON text that the batch writer produces, byte by byte, for records whose MAC and label
 * are binary and for records that carry them as text. Tests start from one typical or blank
 * record, change a field, marshal it through a helper that also checks for success, and compare
 * the whole text or a single member cut out of it. Running both record types through the same
 * expectations ties the two writers to one output. The refusal tests call the writer directly,
 * since they expect an error and an emptied output string.
 */
#include "wire/json_form.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ixsentry {
namespace {

// Byte i is i * 37 + 1 cut to eight bits, so the data starts 1, 38, 75 and wraps at i = 7, where
// 260 becomes 4. The base64 texts expected in the Values test depend on this formula.
std::vector<uint8_t> bytesOf(size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 1);
  return bytes;
}

// An empty list passed here still gives a non-null pointer, which the writer shows as []. Absent
// addresses, written as null, need a null pointer instead, so the two cases can't both come from
// this helper.
SharedAddressList addresses(std::vector<std::string> list) {
  return std::make_shared<const std::vector<std::string>>(std::move(list));
}

// A record as a capture session builds it: 2021-03-01T12:00:05Z, a 14-byte
// frame, two interface addresses.
BadPacket typicalRecord() {
  BadPacket record;
  record.SourceMAC = {0x00, 0x1b, 0x21, 0x3a, 0x4f, 0x90};
  record.TypeOfBad = Label::OSPF;
  record.FullPacket = SharedBytes::copyOf(
      std::vector<uint8_t>{0x01, 0x00, 0x5e, 0x00, 0x00, 0x05, 0x00, 0x1b, 0x21, 0x3a, 0x4f, 0x90, 0x08, 0x00});
  // The three numbers are seconds since the epoch, nanoseconds and the UTC offset in seconds.
  record.TimeDetected = {1614600005, 0, 0};
  record.InterfaceAddresses = addresses({"192.0.2.10/24", "2001:db8::10/64"});
  record.InterfacePDBixID = 0;
  return record;
}

// The output string starts as "stale" so that a writer that appended to it, instead of replacing
// its content, would fail the comparisons. The error message is only read when the check fails,
// because gtest evaluates the streamed part on failure alone.
std::string marshalOK(const std::vector<BadPacket>* batch) {
  std::string out = "stale";
  Result<void> written = marshalBadPackets(batch, out);
  EXPECT_TRUE(written.has_value()) << written.error().message;
  return out;
}

// The result keeps the brackets of a batch of one, so callers compare against "[{...}]" and not a
// bare object.
std::string marshalOne(const BadPacket& record) {
  std::vector<BadPacket> batch{record};
  return marshalOK(&batch);
}

// The same record with its MAC and label as text.
BadPacketText textOf(const BadPacket& record, std::string mac, std::string label) {
  // The values are given by position, so this has to follow the member order of BadPacketText.
  // Frame, time, addresses and id come from the record unchanged, which leaves the MAC and label
  // as the only possible differences.
  return BadPacketText{std::move(mac),      std::move(label),          record.FullPacket,
                       record.TimeDetected, record.InterfaceAddresses, record.InterfacePDBixID};
}

std::string marshalOneText(const BadPacketText& record) {
  std::vector<BadPacketText> batch{record};
  std::string out = "stale";
  Result<void> written = marshalBadPacketTexts(&batch, out);
  EXPECT_TRUE(written.has_value()) << written.error().message;
  return out;
}

// The value of one member, cut out of the single record's text.
std::string memberValue(const std::string& json, const std::string& name) {
  // The quotes and colon are part of the search key, so a name can't match inside a value: a quote
  // within a string is written with a backslash before it. The first match wins, which is why the
  // text should hold one record.
  const std::string key = "\"" + name + "\":";
  const size_t start = json.find(key);
  // A missing member comes back as readable text, so the caller's comparison fails and shows which
  // name was absent.
  if (start == std::string::npos) return "<missing " + name + ">";
  size_t end = start + key.size();
  // A string ends at the first quote that is not escaped. A backslash makes the loop step over the
  // character after it, so the value "say \"hi\"" is not cut at the inner quotes. The last
  // increment takes in the closing quote.
  if (json[end] == '"') {
    for (++end; json[end] != '"'; ++end) {
      if (json[end] == '\\') ++end;
    }
    ++end;
  } else if (json[end] == '[') {
    // A list ends at the first closing bracket, which holds as long as no address in a test
    // contains that character.
    end = json.find(']', end) + 1;
  } else {
    // Numbers and null have no end mark of their own, so they run up to the next comma or closing
    // brace.
    end = json.find_first_of(",}", end);
  }
  // The length is counted from behind the key. For "InterfacePDBixID":0} found at position 0, the
  // key takes 19 characters and end is 20, which leaves the single character 0.
  return json.substr(start + key.size(), end - start - key.size());
}

// Fixes member order, the lack of spaces and the value notations in one go. The 14-byte frame
// becomes 20 base64 characters, the last one a pad. Both record types must give the same text.
TEST(JSONForm, OneRecordIsExactlyTheseBytes) {
  const std::string expected =
      "[{\"SourceMAC\":\"00:1b:21:3a:4f:90\",\"TypeOfBad\":\"OSPF\","
      "\"FullPacket\":\"AQBeAAAFABshOk+QCAA=\",\"TimeDetected\":\"2021-03-01T12:00:05Z\","
      "\"InterfaceAddresses\":[\"192.0.2.10/24\",\"2001:db8::10/64\"],\"InterfacePDBixID\":0}]";
  EXPECT_EQ(marshalOne(typicalRecord()), expected);
  EXPECT_EQ(marshalOneText(textOf(typicalRecord(), "00:1b:21:3a:4f:90", "OSPF")), expected);
}

TEST(JSONForm, EveryLabelAndMACIsWrittenAsItsText) {
  // The daemon's record becomes text only in the writer: each label of the
  // table and MACs with every digit come out as the same bytes as records
  // that carried the texts themselves.
  const std::pair<MACAddress, const char*> macs[] = {
      {{0, 0, 0, 0, 0, 0}, "00:00:00:00:00:00"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "ff:ff:ff:ff:ff:ff"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab}, "01:23:45:67:89:ab"},
      {{0xcd, 0xef, 0x0a, 0xb0, 0x9c, 0xd8}, "cd:ef:0a:b0:9c:d8"},
  };
  // The loop runs over the whole label table, so a label added there is covered without touching
  // the test. The four MACs are reused in turn: label 4 gets the first one again.
  for (size_t i = 0; i < labelCount; ++i) {
    const auto& [mac, macText] = macs[i % std::size(macs)];
    BadPacket record = typicalRecord();
    record.SourceMAC = mac;
    record.TypeOfBad = static_cast<Label>(i);
    const std::string json = marshalOne(record);
    EXPECT_EQ(json, marshalOneText(textOf(record, macText, labelTable[i]))) << labelTable[i];
    EXPECT_EQ(memberValue(json, "TypeOfBad"), "\"" + std::string(labelTable[i]) + "\"");
    // The lookup from text back to label must undo the table, so two labels can't share one text.
    EXPECT_EQ(labelOf(labelTable[i]), static_cast<Label>(i));
  }
  // The lookup respects case: "OSPF" is a label, "ospf" gives no value.
  EXPECT_EQ(labelOf("ospf"), std::nullopt);
}

TEST(JSONForm, RefusesALabelOutsideTheTable) {
  BadPacket record = typicalRecord();
  // Labels index the table from zero, so labelCount is the first value past its end. A valid
  // record goes first in the batch, so the test also shows that nothing of it stays in the output
  // once a later record is refused.
  record.TypeOfBad = static_cast<Label>(labelCount);
  std::vector<BadPacket> batch{typicalRecord(), record};
  std::string out = "stale";
  EXPECT_FALSE(marshalBadPackets(&batch, out).has_value());
  EXPECT_EQ(out, "");
}

TEST(JSONForm, BatchShapes) {
  // A null batch and an empty batch are different texts, null and [].
  EXPECT_EQ(marshalOK(nullptr), "null");
  std::vector<BadPacket> empty;
  EXPECT_EQ(marshalOK(&empty), "[]");

  BadPacket second = typicalRecord();
  second.TypeOfBad = Label::Unknown;
  second.InterfacePDBixID = 2;
  std::vector<BadPacket> two{typicalRecord(), second};
  const std::string json = marshalOK(&two);
  const std::string first = marshalOne(typicalRecord());
  const std::string other = marshalOne(second);
  // Records in batch order, one comma between them, nothing else. (Put
  // together piece by piece: "[" + a temporary draws GCC 12's false
  // -Wrestrict report in optimised builds.)
  std::string expected = "[";
  // Starting at 1 and taking size - 2 characters drops the outer brackets of a one-record batch,
  // leaving just the object.
  expected.append(first, 1, first.size() - 2);
  expected += ',';
  expected.append(other, 1, other.size() - 2);
  expected += ']';
  EXPECT_EQ(json, expected);
}

TEST(JSONForm, MembersAlwaysWrittenInFieldOrder) {
  // The two blank records differ in their first two members. The binary one always has a MAC and a
  // label to print, all zeros and "unknown", while the text one prints its empty strings. Absent
  // frames and addresses are null in both, and no member is left out.
  BadPacket blank;  // every field zero or absent
  EXPECT_EQ(marshalOne(blank),
            "[{\"SourceMAC\":\"00:00:00:00:00:00\",\"TypeOfBad\":\"unknown\",\"FullPacket\":null,"
            "\"TimeDetected\":\"1970-01-01T00:00:00Z\",\"InterfaceAddresses\":null,"
            "\"InterfacePDBixID\":0}]");
  BadPacketText blankText;  // every field empty, zero or absent
  EXPECT_EQ(marshalOneText(blankText),
            "[{\"SourceMAC\":\"\",\"TypeOfBad\":\"\",\"FullPacket\":null,"
            "\"TimeDetected\":\"1970-01-01T00:00:00Z\",\"InterfaceAddresses\":null,"
            "\"InterfacePDBixID\":0}]");
}

TEST(JSONForm, Values) {
  struct Case {
    const char* what;
    // The lambdas in the table capture nothing, so they convert to plain function pointers.
    void (*change)(BadPacket&);
    const char* member;
    const char* expected;
  };
  // Each case names the one member it changes and the exact text expected for it. For frames the
  // pairs to keep apart are absent (null) and empty (""), and the lengths 14 and 15: 14 bytes
  // leave a group of two and need one pad, while 15 divide evenly by three.
  const Case cases[] = {
      {"no addresses is an empty list", [](BadPacket& r) { r.InterfaceAddresses = addresses({}); },
       "InterfaceAddresses", "[]"},
      {"absent addresses", [](BadPacket& r) { r.InterfaceAddresses = nullptr; }, "InterfaceAddresses", "null"},
      {"one address", [](BadPacket& r) { r.InterfaceAddresses = addresses({"10.0.0.1/8"}); }, "InterfaceAddresses",
       "[\"10.0.0.1/8\"]"},
      {"known-bad id", [](BadPacket& r) { r.InterfacePDBixID = 0; }, "InterfacePDBixID", "0"},
      {"exchange id", [](BadPacket& r) { r.InterfacePDBixID = 3814; }, "InterfacePDBixID", "3814"},
      {"negative id", [](BadPacket& r) { r.InterfacePDBixID = -42; }, "InterfacePDBixID", "-42"},
      {"smallest id", [](BadPacket& r) { r.InterfacePDBixID = INT64_MIN; }, "InterfacePDBixID", "-9223372036854775808"},
      {"absent frame", [](BadPacket& r) { r.FullPacket = SharedBytes(); }, "FullPacket", "null"},
      {"empty frame", [](BadPacket& r) { r.FullPacket = SharedBytes::copyOf({}); }, "FullPacket", "\"\""},
      {"14 bytes: one pad", [](BadPacket& r) { r.FullPacket = SharedBytes::copyOf(bytesOf(14)); }, "FullPacket",
       "\"ASZLcJW63wQpTnOYveI=\""},
      {"15 bytes: no pad", [](BadPacket& r) { r.FullPacket = SharedBytes::copyOf(bytesOf(15)); }, "FullPacket",
       "\"ASZLcJW63wQpTnOYveIH\""},
      {"all byte values use + and /",
       [](BadPacket& r) {
         // These 24 bits split into the six-bit values 62, 63, 62, 63, which are the last two
         // characters of the standard base64 alphabet, + and /.
         r.FullPacket = SharedBytes::copyOf(std::vector<uint8_t>{0xfb, 0xff, 0xbf});
       },
       "FullPacket", "\"+/+/\""},
      {"whole second",
       [](BadPacket& r) {
         r.TimeDetected = {1614600005, 0, 0};
       },
       "TimeDetected", "\"2021-03-01T12:00:05Z\""},
      {"a tenth",
       [](BadPacket& r) {
         r.TimeDetected = {1614600005, 100000000, 0};
       },
       "TimeDetected", "\"2021-03-01T12:00:05.1Z\""},
      {"120 microseconds",
       [](BadPacket& r) {
         // 120000 ns is .000120000 with nine digits. Trailing zeros are dropped, which leaves
         // .00012, and a fraction of zero drops the point as well.
         r.TimeDetected = {1614600005, 120000, 0};
       },
       "TimeDetected", "\"2021-03-01T12:00:05.00012Z\""},
      {"1 microsecond",
       [](BadPacket& r) {
         r.TimeDetected = {1614600005, 1000, 0};
       },
       "TimeDetected", "\"2021-03-01T12:00:05.000001Z\""},
      {"1 nanosecond",
       [](BadPacket& r) {
         r.TimeDetected = {1614600005, 1, 0};
       },
       "TimeDetected", "\"2021-03-01T12:00:05.000000001Z\""},
      {"all nine digits",
       [](BadPacket& r) {
         r.TimeDetected = {1614600005, 999999999, 0};
       },
       "TimeDetected", "\"2021-03-01T12:00:05.999999999Z\""},
      {"leap day",
       [](BadPacket& r) {
         r.TimeDetected = {951825600, 0, 0};
       },
       "TimeDetected", "\"2000-02-29T12:00:00Z\""},
      {"last 32-bit second",
       [](BadPacket& r) {
         // This is 2^32 - 1, the largest count that an unsigned 32-bit field could hold.
         r.TimeDetected = {4294967295, 0, 0};
       },
       "TimeDetected", "\"2106-02-07T06:28:15Z\""},
      {"east of UTC",
       [](BadPacket& r) {
         // The offset is 19800 s. The written clock is local time, so 12:00:05 UTC becomes
         // 17:30:05, followed by the zone +05:30.
         r.TimeDetected = {1614600005, 0, 5 * 3600 + 30 * 60};
       },
       "TimeDetected", "\"2021-03-01T17:30:05+05:30\""},
      {"west of UTC, day before",
       [](BadPacket& r) {
         // The instant is midnight UTC on 1 March. One hour west moves it back to 23:00 on 28
         // February, so the offset has to be applied before the date is worked out. The half
         // second is unaffected.
         r.TimeDetected = {1614556800, 500000000, -3600};
       },
       "TimeDetected", "\"2021-02-28T23:00:00.5-01:00\""},
      {"before the epoch",
       [](BadPacket& r) {
         // Counts below zero must round down to the previous day, giving 23:59:59 on 31 December
         // 1969.
         r.TimeDetected = {-1, 0, 0};
       },
       "TimeDetected", "\"1969-12-31T23:59:59Z\""},
      {"first writable second",
       [](BadPacket& r) {
         // This second and the one in the next case are the inclusive ends of the writable range.
         // The refusal test further down tries the seconds just outside them.
         r.TimeDetected = {-62167219200, 0, 0};
       },
       "TimeDetected", "\"0000-01-01T00:00:00Z\""},
      {"last writable second",
       [](BadPacket& r) {
         r.TimeDetected = {253402300799, 0, 0};
       },
       "TimeDetected", "\"9999-12-31T23:59:59Z\""},
      {"largest offset",
       [](BadPacket& r) {
         // 86399 s is 23:59:59. The full offset moves the clock, but the zone has room for hours
         // and minutes only and reads +23:59.
         r.TimeDetected = {0, 0, 86399};
       },
       "TimeDetected", "\"1970-01-01T23:59:59+23:59\""},
  };
  for (const Case& c : cases) {
    // Each case changes a fresh record, so no change carries over into the next one.
    BadPacket record = typicalRecord();
    c.change(record);
    EXPECT_EQ(memberValue(marshalOne(record), c.member), c.expected) << c.what;
  }
}

TEST(JSONForm, StringRule) {
  struct Case {
    std::string text;
    const char* expected;
  };
  // Some literals are split because a hex escape takes in every hex digit that follows: "\xa8b"
  // would be read as one escape. The control-character case passes its length, since it begins
  // with a zero byte that would otherwise end the string. Besides the usual JSON escapes, <, > and
  // & are escaped, and so are U+2028 and U+2029, but not their neighbour U+202A.
  const Case cases[] = {
      {"aa:bb:cc:dd:ee:ff", "\"aa:bb:cc:dd:ee:ff\""},
      {"ipv6 ra / mikrotik-mndp 2001:db8::1/64", "\"ipv6 ra / mikrotik-mndp 2001:db8::1/64\""},
      {"<b>&</b>", "\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\""},
      {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x01\x1b\x1f", 4), "\"\\u0000\\u0001\\u001b\\u001f\""},
      {"\x7f~ ", "\"\x7f~ \""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c\xe2\x80\xaa",
       "\"a\\u2028b\\u2029c\xe2\x80\xaa\""},
      // Each byte that does not begin a complete, valid sequence is replaced
      // on its own, and reading goes on with the next byte.
      {"\xff", "\"\\ufffd\""},
      {"a\x80"
       "b",
       "\"a\\ufffdb\""},
      {"\xc3", "\"\\ufffd\""},  // cut short at the end
      {"\xe2\x82"
       "x",
       "\"\\ufffd\\ufffdx\""},                                   // cut short before ASCII
      {"\xf0\x9f\x98", "\"\\ufffd\\ufffd\\ufffd\""},             // 3 of 4 bytes
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},                        // overlong "/"
      {"\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\""},             // overlong, 3 bytes
      {"\xf0\x80\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // overlong, 4 bytes
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},             // surrogate U+D800
      {"\xed\x9f\xbf", "\"\xed\x9f\xbf\""},                      // U+D7FF, just below
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // above U+10FFFF
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},              // U+10FFFF
      {"\xc3<", "\"\\ufffd\\u003c\""},
  };
  // Labels of records written as text (what a receiver may be sent).
  for (const Case& c : cases) {
    const BadPacketText record = textOf(typicalRecord(), "00:1b:21:3a:4f:90", c.text);
    EXPECT_EQ(memberValue(marshalOneText(record), "TypeOfBad"), c.expected) << c.text;
  }
  // The same rule holds for the MAC text and each address.
  BadPacketText record = textOf(typicalRecord(), "<&>", "OSPF");
  record.InterfaceAddresses = addresses({"a\tb", "\xff"});
  const std::string json = marshalOneText(record);
  EXPECT_EQ(memberValue(json, "SourceMAC"), "\"\\u003c\\u0026\\u003e\"");
  EXPECT_EQ(memberValue(json, "InterfaceAddresses"), "[\"a\\tb\",\"\\ufffd\"]");
}

TEST(JSONForm, RefusesTimesRFC3339CannotHold) {
  struct Case {
    const char* what;
    CaptureTime time;
  };
  // The first two cases lie one second outside the range. The next two have a writable UTC time
  // that the offset carries over the edge, so the check must look at local time. In the last two,
  // seconds plus offset does not fit in an int64_t.
  const Case cases[] = {
      {"year 10000", {253402300800, 0, 0}},
      {"year -1", {-62167219201, 0, 0}},
      {"offset pushes into year 10000", {253402300799, 0, 1}},
      {"offset pulls below year 0", {-62167219200, 0, -60}},
      {"offset of 24 hours", {0, 0, 86400}},
      {"offset of -24 hours", {0, 0, -86400}},
      {"huge second count", {INT64_MAX, 999999999, 3600}},
      {"most negative second count", {INT64_MIN, 0, -3600}},
  };
  for (const Case& c : cases) {
    BadPacket record = typicalRecord();
    record.TimeDetected = c.time;
    std::vector<BadPacket> batch{typicalRecord(), record};
    std::string out = "stale";
    Result<void> written = marshalBadPackets(&batch, out);
    // An ASSERT is needed because the next line reads the error, which exists only on failure. It
    // also ends the test, so later cases don't run after it fails.
    ASSERT_FALSE(written.has_value()) << c.what;
    // Searching backwards from position 0 can only match at the start, so this checks that the
    // message begins with the member's name.
    EXPECT_EQ(written.error().message.rfind("TimeDetected: ", 0), 0u) << c.what;
    EXPECT_EQ(out, "") << c.what << ": no half-written batch";
  }
}

}  // namespace
}  // namespace ixsentry
