// The two upload forms as the receiver reads them: everything the daemon
// writes is taken back unchanged, everything else is refused whole.
#include "receiver/ingest/batch_parser.h"
#include "exchanges/exchange_table.h"

#include <gtest/gtest.h>

#include "exchanges/exchange_table.h"
#include "receiver/receiver_test_support.h"

namespace ixsentry::receiver {
namespace {

using testing::Bytes;
using testing::daemonJSON;
using testing::daemonPcap;
using testing::daemonRecord;
using testing::frameFrom;

// Looks the expected id up in the same table the reader uses, so the tests hold no exchange
// numbers of their own. The parse result is dereferenced without a check, so pass only a
// well-formed address without a prefix length.
int64_t exchangeOf(const char* address) { return isIXPRange(*IPAddress::parse(address)); }

TEST(KnownBadBatch, ReadsBackEverythingTheDaemonWrote) {
  // Stops the test if the table has no entry for this LAN. The exchange checks at the end would
  // otherwise compare with the id for "no LAN" and prove nothing about the lookup.
  ASSERT_NE(exchangeOf("206.223.115.10"), noExchangeLAN) << "the embedded table should hold this exchange LAN";
  // The third record sits at the upper ends: 4294967295 is the largest unsigned 32-bit number of
  // seconds and 999999999 the last nanosecond before the next second. Its label carries a space,
  // an ampersand and angle brackets, which must come back as they were.
  std::vector<BadPacketText> batch = {
      daemonRecord("OSPF", "00:11:22:33:44:55", 1614600005, 120000),
      // No addresses: no exchange. Several: the last on an exchange LAN decides.
      daemonRecord("STP", "02:00:00:00:00:01", 1614600006, 0, {}),
      daemonRecord("NetBIOS & <co>", "0a:0b:0c:0d:0e:0f", 4294967295, 999999999,
                   {"206.223.115.10/24", "2001:db8::10/64", "10.0.0.1/8"}),
  };
  BatchReading read = parseKnownBadBatch(daemonJSON(batch));
  // The reading may be dereferenced only when it holds frames, hence ASSERT and not EXPECT. The
  // streamed reason is evaluated only when the check fails, so error() is not called on a good
  // reading.
  ASSERT_TRUE(read) << read.error().reason;
  const std::vector<ReceivedFrame>& frames = *read;
  // Has to stop the test on a mismatch, because the loop and the checks after it index both lists
  // by position.
  ASSERT_EQ(frames.size(), 3u);
  for (size_t i = 0; i < batch.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].sourceMAC, batch[i].SourceMAC);
    EXPECT_EQ(frames[i].label, batch[i].TypeOfBad);
    EXPECT_EQ(frames[i].frame,
              std::vector<uint8_t>(batch[i].FullPacket.span().begin(), batch[i].FullPacket.span().end()));
    EXPECT_EQ(frames[i].captured, batch[i].TimeDetected);
    EXPECT_EQ(frames[i].interfaceAddresses, *batch[i].InterfaceAddresses);
  }
  EXPECT_EQ(frames[0].exchangeId, exchangeOf("206.223.115.10"));
  // An empty address list gives exchange 0.
  EXPECT_EQ(frames[1].exchangeId, 0);
  EXPECT_EQ(frames[2].exchangeId, exchangeOf("206.223.115.10"));
}

// A request's body is read over itself: each frame decoded where its base64
// text lay, and taken there. The frames are those the copying reader gives,
// whether or not the text was written with escapes.
TEST(KnownBadBatch, ReadOverItsBodyTheFramesLieInTheBody) {
  const std::vector<BadPacketText> batch = {daemonRecord("OSPF", "00:11:22:33:44:55", 1614600005),
                                            daemonRecord("STP", "02:00:00:00:00:01", 1614600006, 0, {})};
  const std::string plain = daemonJSON(batch);
  std::string escaped = plain;
  // The searched text is 14 characters long, so the sum lands on the first base64 character after
  // the opening quotation mark. rfind picks the last record, which leaves the first one unescaped:
  // the escaped body therefore mixes both spellings.
  const size_t text = escaped.rfind("\"FullPacket\":\"") + 14;
  ASSERT_EQ(escaped[text], 'A');
  escaped.replace(text, 1, "\\u0041");
  for (const std::string& posted : {plain, escaped}) {
    // The copying reader supplies the expected values. It gets the untouched text, since the
    // in-place reader overwrites what it is given.
    BatchReading copied = parseKnownBadBatch(posted);
    ASSERT_TRUE(copied) << copied.error().reason;
    std::string body = posted;
    // Works on a copy made anew in each round. The body must outlive the reading, because the
    // frames are views into it, and it must not be resized or reassigned while they are in use.
    BatchReading read = parseKnownBadBatchInPlace(std::span<char>(body.data(), body.size()));
    ASSERT_TRUE(read) << read.error().reason;
    ASSERT_EQ(read->size(), copied->size());
    for (size_t i = 0; i < read->size(); ++i) {
      const ReceivedFrame& frame = (*read)[i];
      EXPECT_EQ(frame.frame, (*copied)[i].frame) << i;
      EXPECT_EQ(frame.sourceMAC, (*copied)[i].sourceMAC) << i;
      EXPECT_EQ(frame.interfaceAddresses, (*copied)[i].interfaceAddresses) << i;
      EXPECT_EQ(frame.exchangeId, (*copied)[i].exchangeId) << i;
      const auto* at = reinterpret_cast<const uint8_t*>(body.data());
      // Checks both ends of the view: it starts no earlier than the body and ends no later than
      // the body's last byte. A frame decoded into memory of its own would have equal bytes and
      // pass the comparison above, but fail here.
      EXPECT_TRUE(frame.frame.data() >= at && frame.frame.data() + frame.frame.size() <= at + body.size()) << i;
    }
  }
}

// A list kept from an earlier batch is emptied and read into: the batch's
// frames alone, in the list's own memory when it has room.
TEST(KnownBadBatch, ReadIntoAKeptListGivesThisBatchsFramesInItsMemory) {
  std::vector<BadPacketText> earlier;
  // Forty records give the kept list room for far more than the two read into it later, so the
  // second reading has no reason to allocate.
  for (int i = 0; i < 40; ++i) earlier.push_back(daemonRecord("STP", "02:00:00:00:00:01", 1614600000 + i));
  std::string before = daemonJSON(earlier);
  BatchReading kept = parseKnownBadBatchInPlace(std::span<char>(before.data(), before.size()));
  ASSERT_TRUE(kept) << kept.error().reason;
  // Noted before the list is moved away. Moving a vector hands its memory on, so the same address
  // must turn up again in the second reading; the pointer is only compared, never read through.
  const ReceivedFrame* memory = kept->data();

  const std::vector<BadPacketText> batch = {daemonRecord("OSPF", "00:11:22:33:44:55", 1614600005),
                                            daemonRecord("CDP", "0a:0b:0c:0d:0e:0f", 1614600006, 0, {})};
  std::string body = daemonJSON(batch);
  // The list is moved into the call, so what remains in kept must not be relied on afterwards. The
  // body's capacity is passed next to its size, which tells the reader how much memory the string
  // owns beyond the text.
  BatchReading read =
      parseKnownBadBatchInPlace(std::span<char>(body.data(), body.size()), body.capacity(), std::move(*kept));
  ASSERT_TRUE(read) << read.error().reason;
  // Two and not 42: the forty earlier frames must be gone, not merely followed by the new ones.
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ(read->data(), memory);
  for (size_t i = 0; i < batch.size(); ++i) {
    EXPECT_EQ((*read)[i].sourceMAC, batch[i].SourceMAC) << i;
    EXPECT_EQ((*read)[i].label, batch[i].TypeOfBad) << i;
    EXPECT_EQ((*read)[i].captured, batch[i].TimeDetected) << i;
  }
}

TEST(KnownBadBatch, LastAddressOnAnExchangeDecidesAsInACaptureSession) {
  // An address off every exchange LAN, coming last, does not cancel the earlier match. The next
  // two lines hold the same pair in both orders, so a reader that took the first match, or
  // preferred one address family, would fail one of them where the two ids differ. With no match
  // the result is 0.
  EXPECT_EQ(exchangeOfAddresses({"206.223.115.10/24", "192.0.2.1/24"}), exchangeOf("206.223.115.10"));
  EXPECT_EQ(exchangeOfAddresses({"2001:504:0:4::10/64", "206.223.115.10/24"}), exchangeOf("206.223.115.10"));
  EXPECT_EQ(exchangeOfAddresses({"206.223.115.10/24", "2001:504:0:4::10/64"}), exchangeOf("2001:504:0:4::10"));
  EXPECT_EQ(exchangeOfAddresses({"192.0.2.1/24"}), 0);
}

// A daemon repeats one address list over a session's records; each record
// still gets its own list, and a text checked in one record vouches only for
// the same text in the next.
TEST(KnownBadBatch, RepeatedAddressListsAreReadAndCheckedPerRecord) {
  const std::vector<std::string> port = {"206.223.115.10/24", "2001:db8::10/64"};
  const std::vector<std::string> shorter = {"2001:db8::10/64"};
  // The order of the lists matters: the second record repeats the first, the third drops an
  // address, and the fourth returns to the full list. A reader that reuses the previous list
  // without comparing it would give the third or fourth record the wrong one.
  std::string body = daemonJSON({daemonRecord("OSPF", "00:11:22:33:44:55", 1614600005, 0, port),
                                 daemonRecord("STP", "00:11:22:33:44:55", 1614600006, 0, port),
                                 daemonRecord("STP", "00:11:22:33:44:55", 1614600007, 0, shorter),
                                 daemonRecord("STP", "00:11:22:33:44:55", 1614600008, 0, port)});
  // The last record spells its first address and a member name with escapes.
  const size_t last = body.rfind("\"206.223.115.10/24\"");
  body.replace(last, 19, "\"206.223.115.\\u0031\\u0030/24\"");
  body.replace(body.rfind("\"TypeOfBad\""), 11, "\"Type\\u004ffBad\"");
  BatchReading read = parseKnownBadBatch(body);
  ASSERT_TRUE(read) << read.error().reason;
  ASSERT_EQ(read->size(), 4u);
  const std::vector<std::vector<std::string>> expected = {port, port, shorter, port};
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ((*read)[i].interfaceAddresses, expected[i]) << i;
  EXPECT_EQ((*read)[3].label, "STP");
  EXPECT_EQ((*read)[3].exchangeId, exchangeOf("206.223.115.10"));

  // The bad text "2001:db8::10" is the beginning of "2001:db8::10/64", which passed in record 1,
  // and it follows an address that is repeated exactly. Comparing only a prefix, or only the first
  // address of the list, would let it through.
  const std::string refused =
      daemonJSON({daemonRecord("OSPF", "00:11:22:33:44:55", 1614600005, 0, port),
                  daemonRecord("STP", "00:11:22:33:44:55", 1614600006, 0, {"206.223.115.10/24", "2001:db8::10"})});
  BatchReading second = parseKnownBadBatch(refused);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().reason, "record 2: InterfaceAddresses holds a text that is not address/length");
}

TEST(KnownBadBatch, EmptyAndAbsentBatchesAndJSONWhiteSpaceAreAccepted) {
  const std::string record = daemonJSON({daemonRecord("OSPF", "00:11:22:33:44:55", 1614600005)});
  // Drops the brackets of the one-record batch and puts them back with blanks inside and a line
  // feed behind, giving "[ {...} ]" and a newline.
  const std::string spaced = "[ " + record.substr(1, record.size() - 2) + " ]\n";
  // A bare null counts as a batch without records, the same as an empty array.
  for (const auto& [body, count] :
       std::vector<std::pair<std::string, size_t>>{{"[]", 0}, {"null", 0}, {" [ ] ", 0}, {spaced, 1}}) {
    BatchReading read = parseKnownBadBatch(body);
    ASSERT_TRUE(read) << body << ": " << read.error().reason;
    EXPECT_EQ(read->size(), count) << body;
  }
}

// One valid record with one member's value replaced.
std::string recordWith(const std::string& member, const std::string& value) {
  std::string body = daemonJSON({daemonRecord("OSPF", "00:11:22:33:44:55", 1614600005)});
  const std::string key = "\"" + member + "\":";
  // The key is searched with its quotation marks and colon, so the same word inside a value does
  // not match. The member must be one that daemonJSON writes, because a miss is not checked for.
  size_t start = body.find(key) + key.size();
  size_t end = start;
  int depth = 0;
  bool inString = false;
  // Moves end to the comma or closing bracket that follows the value. For ["a","b"] the opening
  // bracket raises depth to 1, the comma inside is passed over, the closing bracket brings depth
  // back to 0, and the next comma or brace stops the loop. Braces are not counted, so this works
  // only for members whose value is not an object.
  for (; end < body.size(); ++end) {
    const char c = body[end];
    if (inString) {
      // Steps over the escaped character as well, so that \" does not end the string.
      if (c == '\\')
        ++end;
      else if (c == '"')
        inString = false;
      // Inside a string, commas and brackets are plain text and must reach neither the depth count
      // nor the stop.
      continue;
    }
    if (c == '"')
      inString = true;
    else if (c == '[')
      ++depth;
    else if (c == ']' && depth > 0)
      --depth;
    else if ((c == ',' || c == '}' || c == ']') && depth == 0)
      break;
  }
  // The value goes in as raw JSON text, without quoting or checking. A string therefore has to
  // bring its own quotation marks, and a case can pass broken text such as 0x or two strings side
  // by side.
  return body.substr(0, start) + value + body.substr(end);
}

TEST(KnownBadBatch, RefusesEverythingTheDaemonCouldNotHaveWritten) {
  const std::string good = daemonJSON({daemonRecord("OSPF", "00:11:22:33:44:55", 1614600005)});
  // The frame's base64 text with its quotation marks; 64 bytes end in "==".
  const size_t frameStart = good.find("\"FullPacket\":") + 13;
  // Both marks are included: the search for the closing one starts a character after the opening
  // one, and the added 1 keeps it in the result.
  const std::string frame64 = good.substr(frameStart, good.find('"', frameStart + 1) + 1 - frameStart);
  // The cases below cut this text by position and need this ending. Removing three characters
  // takes off the padding and the closing mark; removing four also takes the last data character,
  // which "r" then replaces. That character carries only two bits of the frame, and "r" (43,
  // binary 101011) sets some of the four bits that must be zero.
  ASSERT_EQ(frame64.substr(frame64.size() - 3), "==\"") << frame64;
  struct Case {
    const char* what;
    std::string body;
    // Compared as text through rejectionCodeText, so the test fixes the spelling of the code as
    // well as the choice of it.
    const char* code;
    // Compared whole, record number included. Rewording a message in the parser means changing it
    // here too.
    const char* reason;
  };
  // Each case has one fault at a known place. Cutting two characters from the good batch removes
  // "}]", so that a member can be added to record 1; cutting one removes only "]", so the fault of
  // a trailing comma falls on record 2. The short frame is 20 base64 characters with two of
  // padding, thus 13 bytes, one less than an Ethernet header.
  const std::vector<Case> cases = {
      {"empty body", "", "malformed", "the body is not a JSON array"},
      {"object instead of array", "{}", "malformed", "the body is not a JSON array"},
      {"text after the batch", good + "x", "malformed", "text after the batch"},
      {"two batches", good + good, "malformed", "text after the batch"},
      {"trailing comma", good.substr(0, good.size() - 1) + ",]", "malformed", "record 2: expected a record object"},
      {"array of numbers", "[1]", "malformed", "record 1: expected a record object"},
      {"unknown member", good.substr(0, good.size() - 2) + ",\"Extra\":1}]", "invalid-record",
       "record 1: unexpected member"},
      {"duplicate member", good.substr(0, good.size() - 2) + ",\"InterfacePDBixID\":0}]", "invalid-record",
       "record 1: member InterfacePDBixID appears twice"},
      {"missing member", "[{\"SourceMAC\":\"00:11:22:33:44:55\"}]", "invalid-record", "record 1: a member is missing"},
      {"MAC as number", recordWith("SourceMAC", "1"), "invalid-record", "record 1: SourceMAC is not a string"},
      {"upper-case MAC", recordWith("SourceMAC", "\"00:11:22:33:44:AA\""), "invalid-record",
       "record 1: SourceMAC is not a lower-case MAC address"},
      {"MAC other than the frame's", recordWith("SourceMAC", "\"00:11:22:33:44:56\""), "invalid-record",
       "record 1: SourceMAC differs from the frame's source address"},
      {"short MAC", recordWith("SourceMAC", "\"00:11:22:33:44\""), "invalid-record",
       "record 1: SourceMAC is not a lower-case MAC address"},
      {"label null", recordWith("TypeOfBad", "null"), "invalid-record", "record 1: TypeOfBad is not a string"},
      {"empty label", recordWith("TypeOfBad", "\"\""), "invalid-record", "record 1: TypeOfBad is not a rule label"},
      {"unknown label in a known-bad batch", recordWith("TypeOfBad", "\"unknown\""), "invalid-record",
       "record 1: TypeOfBad is not a rule label"},
      {"label with a control character", recordWith("TypeOfBad", "\"OS\\nPF\""), "invalid-record",
       "record 1: TypeOfBad is not a rule label"},
      {"label with a lone surrogate", recordWith("TypeOfBad", "\"\\ud800\""), "malformed",
       "record 1: bad string in TypeOfBad"},
      {"label with a blank inside a surrogate pair", recordWith("TypeOfBad", "\"\\ud83d \\ude00\""), "malformed",
       "record 1: bad string in TypeOfBad"},
      {"label of a character outside ASCII, written as a surrogate pair", recordWith("TypeOfBad", "\"\\ud83d\\ude00\""),
       "invalid-record", "record 1: TypeOfBad is not a rule label"},
      {"label with a bad escape", recordWith("TypeOfBad", "\"\\x41\""), "malformed",
       "record 1: bad string in TypeOfBad"},
      {"frame null", recordWith("FullPacket", "null"), "invalid-record", "record 1: FullPacket is null"},
      {"frame as array", recordWith("FullPacket", "[1,2]"), "invalid-record", "record 1: FullPacket is not a string"},
      {"frame not base64", recordWith("FullPacket", "\"****\""), "invalid-record",
       "record 1: FullPacket is not canonical base64"},
      {"frame base64 unpadded", recordWith("FullPacket", frame64.substr(0, frame64.size() - 3) + "\""),
       "invalid-record", "record 1: FullPacket is not canonical base64"},
      {"frame base64 with a line break", recordWith("FullPacket", frame64.substr(0, 20) + "\\n" + frame64.substr(20)),
       "invalid-record", "record 1: FullPacket is not canonical base64"},
      {"frame base64 with stray bits", recordWith("FullPacket", frame64.substr(0, frame64.size() - 4) + "r==\""),
       "invalid-record", "record 1: FullPacket is not canonical base64"},
      {"frame shorter than an Ethernet header", recordWith("FullPacket", "\"AQBeAAAFABEiM0RVCA==\""), "invalid-record",
       "record 1: FullPacket is shorter than an Ethernet header"},
      {"time as number", recordWith("TimeDetected", "1614600005"), "invalid-record",
       "record 1: TimeDetected is not a string"},
      {"time without zone", recordWith("TimeDetected", "\"2021-03-01T12:00:05\""), "invalid-record",
       "record 1: TimeDetected is not an RFC 3339 time"},
      {"time with trailing fraction zeros", recordWith("TimeDetected", "\"2021-03-01T12:00:05.500Z\""),
       "invalid-record", "record 1: TimeDetected is not an RFC 3339 time"},
      {"time with +00:00 for UTC", recordWith("TimeDetected", "\"2021-03-01T12:00:05+00:00\""), "invalid-record",
       "record 1: TimeDetected is not an RFC 3339 time"},
      {"time on 30 February", recordWith("TimeDetected", "\"2021-02-30T12:00:05Z\""), "invalid-record",
       "record 1: TimeDetected is not an RFC 3339 time"},
      {"time at hour 24", recordWith("TimeDetected", "\"2021-03-01T24:00:00Z\""), "invalid-record",
       "record 1: TimeDetected is not an RFC 3339 time"},
      {"time with ten fraction digits", recordWith("TimeDetected", "\"2021-03-01T12:00:05.1234567891Z\""),
       "invalid-record", "record 1: TimeDetected is not an RFC 3339 time"},
      {"addresses as string", recordWith("InterfaceAddresses", "\"206.223.115.10/24\""), "invalid-record",
       "record 1: InterfaceAddresses is not an array"},
      {"address without length", recordWith("InterfaceAddresses", "[\"206.223.115.10\"]"), "invalid-record",
       "record 1: InterfaceAddresses holds a text that is not address/length"},
      {"address as number", recordWith("InterfaceAddresses", "[1]"), "invalid-record",
       "record 1: InterfaceAddresses holds a value that is not a string"},
      {"addresses without a comma", recordWith("InterfaceAddresses", "[\"206.223.115.10/24\" \"10.0.0.1/8\"]"),
       "malformed", "record 1: expected ',' or ']' in InterfaceAddresses"},
      {"exchange id as string", recordWith("InterfacePDBixID", "\"0\""), "invalid-record",
       "record 1: InterfacePDBixID is not a number"},
      {"exchange id with fraction", recordWith("InterfacePDBixID", "0.0"), "invalid-record",
       "record 1: InterfacePDBixID is not a 64-bit integer"},
      {"exchange id with exponent", recordWith("InterfacePDBixID", "0e0"), "invalid-record",
       "record 1: InterfacePDBixID is not a 64-bit integer"},
      {"exchange id beyond 64 bits", recordWith("InterfacePDBixID", "99999999999999999999"), "invalid-record",
       "record 1: InterfacePDBixID is not a 64-bit integer"},
      {"exchange id not 0 in a known-bad record", recordWith("InterfacePDBixID", "5"), "invalid-record",
       "record 1: InterfacePDBixID is not 0 in a known-bad record"},
      {"exchange id with leading zero", recordWith("InterfacePDBixID", "00"), "invalid-record",
       "record 1: InterfacePDBixID is not a 64-bit integer"},
      {"exchange id a lone minus", recordWith("InterfacePDBixID", "-"), "invalid-record",
       "record 1: InterfacePDBixID is not a 64-bit integer"},
      // Faults in the text of a string, wherever the string stands.
      {"raw control character in a label", recordWith("TypeOfBad", "\"OS\x01PF\""), "malformed",
       "record 1: bad string in TypeOfBad"},
      {"invalid UTF-8 in a label", recordWith("TypeOfBad", "\"OS\xffPF\""), "malformed",
       "record 1: bad string in TypeOfBad"},
      {"surrogate written as UTF-8 in an address", recordWith("InterfaceAddresses", "[\"\xed\xa0\x80\"]"), "malformed",
       "record 1: bad string in InterfaceAddresses"},
      {"member name with a bad escape", "[{\"Source\\qMAC\":1}]", "malformed", "record 1: expected a member name"},
      {"string cut off by the end of the body", "[{\"SourceMAC\":\"00:11", "malformed",
       "record 1: bad string in SourceMAC"},
      {"invalid UTF-8 where a value belongs", recordWith("InterfacePDBixID", "\xff"), "invalid-record",
       "record 1: InterfacePDBixID is not a 64-bit integer"},
      // A stray backslash outside strings changes where a later string would
      // open for a reader that takes it as an escape; the earlier fault still
      // decides.
      {"backslash outside strings after a bad record", "[{\"SourceMAC\":1},\\\"x\"]", "invalid-record",
       "record 1: SourceMAC is not a string"},
      {"invalid UTF-8 between records", good.substr(0, good.size() - 1) + "\xc3\xa9]", "malformed",
       "expected ',' or ']' after record 1"},
      // The punctuation of records and members.
      {"empty record", "[{}]", "invalid-record", "record 1: a member is missing"},
      {"member name not a string", "[{SourceMAC:1}]", "malformed", "record 1: expected a member name"},
      {"member without a colon", "[{\"SourceMAC\" \"00:11:22:33:44:55\"}]", "malformed",
       "record 1: expected ':' after a member name"},
      {"trailing comma in a record", good.substr(0, good.size() - 2) + ",}]", "malformed",
       "record 1: expected a member name"},
      {"members without a comma", recordWith("TypeOfBad", "\"OSPF\" \"STP\""), "malformed",
       "record 1: expected ',' or '}' in a record"},
      {"text glued to a string", recordWith("TypeOfBad", "\"OSPF\"x"), "malformed",
       "record 1: expected ',' or '}' in a record"},
      {"text glued to a number", recordWith("InterfacePDBixID", "0x"), "malformed",
       "record 1: expected ',' or '}' in a record"},
      {"text glued to null", recordWith("InterfaceAddresses", "nullx"), "malformed",
       "record 1: expected ',' or '}' in a record"},
      {"records without a comma", "[" + good.substr(1, good.size() - 2) + good.substr(1), "malformed",
       "expected ',' or ']' after record 1"},
      {"text after null", "null x", "malformed", "text after the batch"},
  };
  // A body too large for the string index is read string by string, with
  // the same refusals: the same bodies behind 9 MiB of white space.
  const std::string ahead(9 << 20, ' ');
  for (const Case& c : cases) {
    // White space before a batch is allowed, so the second body must be refused for exactly the
    // same reason as the first. With the empty body it becomes a text of blanks alone.
    for (const std::string& body : {c.body, ahead + c.body}) {
      const std::string how = body.size() > c.body.size() ? " (unindexed)" : "";
      BatchReading read = parseKnownBadBatch(body);
      // Stops at the first body that is accepted, since error() may be asked only of a refusal.
      // The message prints the case's own text and not the padded one, which would put 9 MiB of
      // blanks in the output.
      ASSERT_FALSE(read) << c.what << how << ": " << c.body;
      // STREQ compares the characters; EXPECT_EQ on two C strings would compare their addresses.
      EXPECT_STREQ(rejectionCodeText(read.error().code), c.code) << c.what << how << ": " << read.error().reason;
      EXPECT_EQ(read.error().reason, c.reason) << c.what << how;
      // Read over itself, as a request's body is: the same refusal.
      std::string own = body;
      // The in-place reader may write into the text before it meets the fault, so it gets a copy
      // of its own and the case's body stays intact for the messages.
      BatchReading inPlace = parseKnownBadBatchInPlace(std::span<char>(own.data(), own.size()));
      ASSERT_FALSE(inPlace) << c.what << how << " (in place)";
      EXPECT_EQ(inPlace.error().reason, c.reason) << c.what << how << " (in place)";
    }
  }
}

// A batch read a chunk at a time hands every record over once, in order, in
// chunks of the size asked for; a refusal after some chunks still refuses
// the batch (the caller throws those chunks away).
TEST(KnownBadBatch, ReadInChunksHandsEveryRecordOverOnceInOrder) {
  std::vector<BadPacketText> records;
  for (int i = 0; i < 5; ++i) {
    // The loop counter is the last digit of the address, which makes each record recognisable in
    // the order check. This holds for fewer than ten records; a two-digit counter would no longer
    // give a valid MAC address.
    records.push_back(daemonRecord("OSPF", "02:00:00:00:00:0" + std::to_string(i), 1614600000 + i));
  }
  const std::string body = daemonJSON(records);
  std::vector<BadPacketText> withBad = records;
  // Index 3 is the fourth record, the second half of the second chunk. The fault thus shows up
  // when one chunk has been handed over and the next is half full.
  withBad[3] = daemonRecord("unknown", "02:00:00:00:00:03", 1614600003);
  struct Case {
    const char* what;
    std::string body;
    size_t chunkRecords;
    // The size of each chunk in the order of the calls; an empty list means the callback is not
    // called at all.
    std::vector<size_t> chunks;
    const char* refusal;
  };
  // Five records by twos come as 2, 2 and a rest of 1. In the refused batch only records 1 and 2
  // arrive: record 3 is good, but its chunk is not full when record 4 fails, so it is not handed
  // over.
  for (const Case& c : std::vector<Case>{
           {"chunks of two", body, 2, {2, 2, 1}, nullptr},
           {"one chunk", body, 10, {5}, nullptr},
           {"refused after a chunk", daemonJSON(withBad), 2, {2}, "record 4: TypeOfBad is not a rule label"},
           {"empty batch", "[]", 2, {}, nullptr},
       }) {
    std::vector<size_t> sizes;
    std::vector<std::string> macs;
    // The result has the opposite sense to a BatchReading: a value here is the refusal, and an
    // empty optional means the whole batch was read.
    std::optional<BatchRejection> refused =
        readKnownBadBatch(c.body, 0, c.chunkRecords, [&](std::vector<ReceivedFrame>& chunk) {
          sizes.push_back(chunk.size());
          // Copies the addresses out, so nothing is kept from the chunk after the callback
          // returns.
          for (const ReceivedFrame& frame : chunk) macs.push_back(frame.sourceMAC);
        });
    // Checked before the branch on refusal, because the chunks delivered ahead of a fault are part
    // of what is promised.
    EXPECT_EQ(sizes, c.chunks) << c.what;
    if (c.refusal) {
      ASSERT_TRUE(refused) << c.what;
      EXPECT_EQ(refused->reason, c.refusal) << c.what;
      continue;
    }
    ASSERT_FALSE(refused) << c.what << ": " << refused->reason;
    // Matching sizes above already fix how many addresses there are, so this loop shows that none
    // is repeated, left out or out of order.
    for (size_t i = 0; i < macs.size(); ++i) EXPECT_EQ(macs[i], records[i].SourceMAC) << c.what << " " << i;
  }
}

TEST(KnownBadBatch, EscapesAndOddButValidSpellingsAreRead) {
  struct Case {
    const char* what;
    std::string body;
    std::string label;
  };
  for (const Case& c : std::vector<Case>{
           {"escapes in a label", recordWith("TypeOfBad", "\"\\u004fSP\\/F\""), "OSP/F"},
           {"exchange id written -0", recordWith("InterfacePDBixID", "-0"), "OSPF"},
           {"white space around every token", recordWith("InterfacePDBixID", " \t\r\n0 \n"), "OSPF"},
       }) {
    // Indexed, and behind white space past the index's reach.
    for (const std::string& body : {c.body, std::string(9 << 20, ' ') + c.body}) {
      BatchReading read = parseKnownBadBatch(body);
      ASSERT_TRUE(read) << c.what << ": " << read.error().reason;
      ASSERT_EQ(read->size(), 1u) << c.what;
      EXPECT_EQ((*read)[0].label, c.label) << c.what;
    }
  }
}

// A refusal names the record at fault, counting from 1, in both forms.
TEST(BatchRefusal, NamesTheRecordAtFault) {
  const std::vector<BadPacketText> good = {daemonRecord("OSPF", "00:11:22:33:44:55", 1614600005),
                                           daemonRecord("STP", "02:00:00:00:00:01", 1614600006)};
  std::vector<BadPacketText> thirdUnknown = good;
  thirdUnknown.push_back(daemonRecord("unknown", "02:00:00:00:00:02", 1614600007));
  std::string secondIncomplete = daemonJSON(good);
  // The last closing brace belongs to the second record, so the extra member lands there and
  // record 1 stays good. Despite the variable's name, that record has a member too many and not
  // one too few.
  secondIncomplete.insert(secondIncomplete.rfind('}'), ",\"Extra\":1");

  // One byte short of the 14 that an Ethernet header takes.
  const Bytes shortFrame(13, 0x02);
  const std::string thirdShort =
      daemonPcap({{frameFrom("00:11:22:33:44:55"), 1}, {frameFrom("00:11:22:33:44:56"), 2}, {shortFrame, 3}});
  const std::string thirdCut = daemonPcap(
      {{frameFrom("00:11:22:33:44:55"), 1}, {frameFrom("00:11:22:33:44:56"), 2}, {frameFrom("00:11:22:33:44:57"), 3}});
  struct Case {
    const char* what;
    // Holds the result and not the body, because the rows come from two different readers.
    BatchReading read;
    const char* reason;
  };
  for (const Case& c : std::vector<Case>{
           {"JSON, third record", parseKnownBadBatch(daemonJSON(thirdUnknown)),
            "record 3: TypeOfBad is not a rule label"},
           {"JSON, second record", parseKnownBadBatch(secondIncomplete), "record 2: unexpected member"},
           {"pcap, third record short", parseUnknownPcap(thirdShort), "record 3 is shorter than an Ethernet header"},
           {"pcap, third record cut", parseUnknownPcap(thirdCut.substr(0, thirdCut.size() - 1)),
            "record 3: capture stream ends inside record data"},
       }) {
    ASSERT_FALSE(c.read) << c.what;
    EXPECT_EQ(c.read.error().reason, c.reason) << c.what;
  }
}

TEST(KnownBadBatch, EveryTruncationOfADaemonBatchIsRefused) {
  const std::string body = daemonJSON({daemonRecord("OSPF", "00:11:22:33:44:55", 1614600005, 120000),
                                       daemonRecord("STP", "02:00:00:00:00:01", 1614600006, 0, {})});
  // Starts with the empty text and stops one character short of the whole batch. The closing
  // bracket is the last character, so no shorter piece is a complete array.
  for (size_t length = 0; length < body.size(); ++length) {
    EXPECT_FALSE(parseKnownBadBatch(body.substr(0, length))) << "cut at " << length;
  }
}

TEST(UnknownPcap, ExchangeComesFromTheMicrosecondsOfEachSample) {
  const auto now = std::chrono::system_clock::from_time_t(1700000000);
  // No payload, so this frame is the 14-byte header alone, the shortest the reader takes.
  const Bytes shortest = ixsentry::testing::ethernetFrame(ixsentry::testing::mac("ff:ff:ff:ff:ff:ff"),
                                                          ixsentry::testing::mac("0a:0b:0c:0d:0e:0f"), 0x88cc, {});
  // The number beside each frame is the exchange id, which travels in the microseconds field of
  // the record's time. 999999 is the largest value that field can hold within a second. The body
  // is a named variable because the frames point into it.
  const std::string body = daemonPcap(
      {{frameFrom("00:11:22:33:44:55"), 1234}, {frameFrom("02:00:00:00:00:01", 1500), 0}, {shortest, 999999}}, now);
  BatchReading read = parseUnknownPcap(body);
  ASSERT_TRUE(read) << read.error().reason;
  const std::vector<ReceivedFrame>& frames = *read;
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].exchangeId, 1234);
  EXPECT_EQ(frames[1].exchangeId, 0);
  EXPECT_EQ(frames[2].exchangeId, 999999);
  EXPECT_EQ(frames[0].sourceMAC, "00:11:22:33:44:55");
  EXPECT_EQ(frames[1].frame, frameFrom("02:00:00:00:00:01", 1500));
  EXPECT_EQ(frames[2].frame, shortest);
  for (const ReceivedFrame& frame : frames) {
    EXPECT_EQ(frame.label, "unknown");
    // Whole seconds only, for all three samples: the 1234 and 999999 are exchange ids and must not
    // leak into the capture time.
    EXPECT_EQ(frame.captured, (CaptureTime{1700000000, 0, 0}));
    EXPECT_TRUE(frame.interfaceAddresses.empty());
    // Taken where it lies in the body, not copied: a largest upload would
    // otherwise be held twice while it is stored.
    const auto* at = reinterpret_cast<const uint8_t*>(body.data());
    // Strictly greater, since a 24-byte file header and a 16-byte record header lie before the
    // first frame.
    EXPECT_TRUE(frame.frame.data() > at && frame.frame.end() <= at + body.size());
  }
}

TEST(UnknownPcap, RefusesFilesTheCollectorDoesNotWrite) {
  const std::string good = daemonPcap({{frameFrom("00:11:22:33:44:55"), 1234}, {frameFrom("00:11:22:33:44:56"), 5}});
  // Returns a copy of the good file with bytes overwritten from an offset on; the length does not
  // change, so the patch has to fit. Numbers of several bytes are given lowest byte first, as in
  // {3, 0} for a minor version of 3.
  auto patched = [&](size_t at, std::vector<uint8_t> bytes) {
    std::string body = good;
    for (size_t i = 0; i < bytes.size(); ++i) body[at + i] = static_cast<char>(bytes[i]);
    return body;
  };
  struct Case {
    const char* what;
    std::string body;
    const char* reason;
  };
  // The offsets follow the pcap layout: a 24-byte file header with the minor version at 6, the
  // snap length at 16 and the link type at 20, then a 16-byte header per record with its captured
  // and original lengths from 8 on. The first frame has 64 bytes, so record 2 starts at 24 + 16 +
  // 64 = 104, and 8 more end the text halfway through its header.
  const std::vector<Case> cases = {
      {"empty body", "", "capture stream is empty"},
      {"JSON instead of pcap", "[]", "capture stream ends inside the file header"},
      {"cut inside the file header", good.substr(0, 20), "capture stream ends inside the file header"},
      {"cut inside a record header", good.substr(0, 24 + 16 + 64 + 8),
       "record 2: capture stream ends inside a record header"},
      {"cut inside a frame", good.substr(0, good.size() - 1), "record 2: capture stream ends inside record data"},
      {"nanosecond timestamps", patched(0, {0x4d, 0x3c, 0xb2, 0xa1}),
       "nanosecond pcap files do not carry the exchange in the microseconds"},
      {"gzip compressed", patched(0, {0x1f, 0x8b}), "compressed pcap files are not accepted"},
      {"version 2.3", patched(6, {3, 0}), "unsupported pcap version 2.3"},
      {"link type other than Ethernet", patched(20, {105, 0, 0, 0}), "link type is not Ethernet"},
      {"record beyond the snap length", patched(16, {10, 0, 0, 0}),
       "record 1: record of 64 captured bytes exceeds the snap length 10"},
      {"record shorter than an Ethernet header", patched(24 + 8, {13, 0, 0, 0, 13, 0, 0, 0}),
       "record 1 is shorter than an Ethernet header"},
  };
  for (const Case& c : cases) {
    BatchReading read = parseUnknownPcap(c.body);
    ASSERT_FALSE(read) << c.what;
    // Every refusal here carries the same code, so only the reason tells one case from another.
    EXPECT_EQ(read.error().code, RejectionCode::BadPcap) << c.what << ": " << read.error().reason;
    EXPECT_EQ(read.error().reason, c.reason) << c.what;
  }
  // The first 24 bytes are a complete file header without records. This is the counterpart of the
  // empty body above, which is refused.
  BatchReading headerOnly = parseUnknownPcap(good.substr(0, 24));
  ASSERT_TRUE(headerOnly) << "a file header alone is an empty batch: " << headerOnly.error().reason;
  EXPECT_TRUE(headerOnly->empty());
}

}  // namespace
}  // namespace ixsentry::receiver
