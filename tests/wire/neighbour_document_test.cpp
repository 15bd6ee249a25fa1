// The address-resolution minute as JSON: what the sensor writes the reader
// gives back unchanged, and the reader refuses a document that is not
// whole, naming the field that is wrong.
#include "wire/neighbour_document.h"

#include <gtest/gtest.h>

#include <string>

namespace ixsentry {
namespace {

// The parse result is dereferenced without a check, so callers must pass valid address literals.
IPAddress address(const char* text) { return *IPAddress::parse(text); }

// Fills every list and picks values that are easy to lose on the way through text. The refusal
// cases below search for pieces of the text this document produces, so changing a value here can
// mean changing them too.
NeighbourDocument fullDocument() {
  NeighbourDocument d;
  d.version = "0.1.0";
  d.exchange = 2104;
  // The quote in the name forces an escape in the written text.
  d.interfaceName = "eth\"1";
  d.ownMAC = {2, 0, 0x5e, 0, 0x53, 1};
  d.ownAddresses = {address("192.0.2.250"), address("2001:db8::fa")};
  // The value is a multiple of 60, as the reader insists: 2025-12-16T03:27:00Z.
  d.minute = 1'765'855'620;
  NeighbourClaim claim;
  claim.address = address("192.0.2.9");
  claim.mac = {2, 0, 0, 0, 0, 9};
  claim.kind = ClaimKind::GratuitousArp;
  claim.count = 4;
  claim.first = {1'765'855'621, 5, 0};
  claim.last = {1'765'855'679, 999'999'999, 0};
  // The explicit length keeps the bytes from the zero onwards, which a plain literal would lose.
  // The three bytes are written as "/wAB". The second example has empty data, which must also
  // survive.
  claim.examples = {{{1'765'855'621, 5, 0}, std::string("\xff\x00\x01", 3)}, {{1'765'855'622, 0, 0}, ""}};
  d.claims.push_back(claim);
  // The same claim object is reused, so MAC, count and times carry over from the first claim while
  // kind, address and examples change. Together with the one above this makes five claims.
  for (ClaimKind kind : {ClaimKind::ArpRequestSender, ClaimKind::ArpReply, ClaimKind::NeighbourAdvertisement,
                         ClaimKind::NeighbourSolicitationSource}) {
    claim.kind = kind;
    claim.address = address("2001:db8::9");
    claim.examples.clear();
    d.claims.push_back(claim);
  }
  // INT64_MAX is the largest count the reader accepts. One more is among the refused cases.
  d.queries.push_back({address("192.0.2.77"), {2, 0, 0, 0, 0, 8}, uint64_t{INT64_MAX}, claim.first, claim.last});
  d.frames.push_back({{2, 0, 0, 0, 0, 8}, 1, 2, 3, 4});
  d.probes.push_back({address("192.0.2.9"), claim.first, {{2, 0, 0, 0, 0, 9}, {2, 0, 0, 0, 0, 10}}});
  // A probe that nobody answered, so an empty list of answers is read back too.
  d.probes.push_back({address("2001:db8::77"), claim.last, {}});
  d.dropped = 12;
  return d;
}

TEST(NeighbourDocumentTest, ReadsBackWhatItWrites) {
  const NeighbourDocument d = fullDocument();
  const std::string text = writeNeighbourDocument(d);
  const Result<NeighbourDocument> read = readNeighbourDocument(text);
  ASSERT_TRUE(read) << read.error().message;
  // Writing the result again and comparing texts covers every written field without comparing the
  // structures member by member. The checks after it look at single values, since a field that the
  // writer left out would not show up in this comparison.
  EXPECT_EQ(writeNeighbourDocument(*read), text);
  EXPECT_EQ(read->interfaceName, "eth\"1");
  EXPECT_EQ(read->minute, d.minute);
  ASSERT_EQ(read->claims.size(), 5u);
  EXPECT_EQ(read->claims[0].examples[0].data, std::string("\xff\x00\x01", 3));
  EXPECT_EQ(read->claims[0].last, d.claims[0].last);
  EXPECT_EQ(read->claims[4].kind, ClaimKind::NeighbourSolicitationSource);
  EXPECT_EQ(read->queries[0].count, uint64_t{INT64_MAX});
  EXPECT_EQ(read->probes[0].answeredBy, d.probes[0].answeredBy);
  EXPECT_EQ(read->dropped, 12u);
  EXPECT_NE(text.find("\"minute\":\"2025-12-16T03:27:00Z\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"kind\":\"gratuitous-arp\""), std::string::npos);
}

// The head a split part or the receiver's copy of a minute carries: all
// of the document but its four lists.
TEST(NeighbourDocumentTest, WithoutListsKeepsAllButTheLists) {
  // The lists are cleared by hand here, and the texts are compared, so any other field that
  // withoutLists changed or lost would show up if it is written.
  NeighbourDocument expected = fullDocument();
  expected.claims.clear();
  expected.queries.clear();
  expected.frames.clear();
  expected.probes.clear();
  EXPECT_EQ(writeNeighbourDocument(withoutLists(fullDocument())), writeNeighbourDocument(expected));
}

TEST(NeighbourDocumentTest, AnEmptyMinuteReadsBack) {
  NeighbourDocument d;
  // The minute must be a whole one, a multiple of 60, or the reader would refuse the document.
  d.minute = 60;
  const Result<NeighbourDocument> read = readNeighbourDocument(writeNeighbourDocument(d));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_TRUE(read->claims.empty() && read->probes.empty());
}

// Each case replaces one piece of a good document's text; the error names
// the field.
TEST(NeighbourDocumentTest, RefusesWhatIsNotWholeNamingTheField) {
  const std::string good = writeNeighbourDocument(fullDocument());
  struct Case {
    std::string from, to, error;
  };
  // Only the first match is replaced, so "count":4 changes claims[0] although later claims have
  // the same count. Most replacements keep the JSON well formed so that the field check is what
  // fails: removing version takes its comma along. The examples case puts two entries before the
  // existing two, giving four against a limit of three.
  const Case cases[] = {
      {"\"tool\":\"ixsentry-arpnd\"", "\"tool\":\"ixsentry-quarantine\"", "tool is not ixsentry-arpnd"},
      {"\"version\":\"0.1.0\",", "", "version is missing"},
      {"\"exchange\":2104", "\"exchange\":-1", "exchange is not an exchange LAN id"},
      {"\"interface\":\"eth\\\"1\"", "\"interface\":1", "interface is not a string"},
      {"\"mac\":\"02:00:5e:00:53:01\"", "\"mac\":\"02:00:5E:00:53:01\"", "own.mac is not a MAC address"},
      {"\"192.0.2.250\"", "\"192.0.2.256\"", "own.addresses[0] is not an address"},
      {"\"minute\":\"2025-12-16T03:27:00Z\"", "\"minute\":\"2025-12-16T03:27:01Z\"",
       "minute is not the start of a minute in UTC"},
      {"\"minute\":\"2025-12-16T03:27:00Z\"", "\"minute\":\"yesterday\"", "minute is not an RFC 3339 time"},
      {"\"kind\":\"gratuitous-arp\"", "\"kind\":\"garp\"", "claims[0].kind is not a claim kind"},
      {"\"count\":4", "\"count\":-4", "claims[0].count is not a count"},
      {"\"count\":9223372036854775807", "\"count\":9223372036854775808", "queries[0].count is not a count"},
      {"\"data\":\"/wAB\"", "\"data\":\"/wA\"", "claims[0].examples[0].data is not base64"},
      {"\"examples\":[{",
       "\"examples\":[{\"time\":\"2025-12-16T03:27:01Z\",\"data\":\"\"},{\"time\":"
       "\"2025-12-16T03:27:01Z\",\"data\":\"\"},{",
       "claims[0].examples holds more than 3 examples"},
      {"\"querier\":\"02:00:00:00:00:08\"", "\"querier\":null", "queries[0].querier is not a MAC address"},
      {"\"target\":\"192.0.2.77\"", "\"target\":\"192.0.2.77/32\"", "queries[0].target is not an address"},
      {"\"nd\":4", "\"nd\":4.0", "frames[0].nd is not a count"},
      {"\"answered_by\":[\"02:00:00:00:00:09\"", "\"answered_by\":[\"x\"",
       "probes[0].answered_by[0] is not a MAC address"},
      {"\"probes\":[", "\"probes\":\"x\",\"y\":[", "probes is not a list"},
      {"\"dropped\":12", "\"dropped\":\"12\"", "dropped is not a count"},
      {"\"frames\":[{", "\"frames\":[7,{", "frames[0] is not an object"},
  };
  for (const Case& c : cases) {
    std::string text = good;
    const size_t at = text.find(c.from);
    // Without this check, a piece that no longer appears in the text would leave the document
    // unchanged and hide that the case is out of date.
    ASSERT_NE(at, std::string::npos) << c.from;
    text.replace(at, c.from.size(), c.to);
    const Result<NeighbourDocument> read = readNeighbourDocument(text);
    ASSERT_FALSE(read) << c.to;
    EXPECT_EQ(read.error().message, c.error);
  }
  EXPECT_EQ(readNeighbourDocument("[]").error().message, "not a JSON object");
  // Half the text is not valid JSON, so the error is the general one and names no field.
  EXPECT_EQ(readNeighbourDocument(good.substr(0, good.size() / 2)).error().message, "not a JSON object");
}

}  // namespace
}  // namespace ixsentry
