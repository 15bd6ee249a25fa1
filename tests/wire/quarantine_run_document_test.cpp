// The quarantine run's document: the bytes the tool writes, and what the
// receiver's reader takes from them.
#include "wire/quarantine_run_document.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ixsentry {
namespace {

// Twelve bytes divide evenly by three, so the base64 text has 16 characters and no pad.
const std::vector<uint8_t> exampleFrame = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x05, 0x02, 0x00, 0x5e, 0x10, 0x00, 0x02};

// A run with a check that broke (one example), one that passed and one that
// did not run.
QuarantineRunDocument sampleRun() {
  // The quote in the description and the angle brackets in the member name exercise the escapes,
  // and the empty IPv6 list must appear as [] and not be left out.
  QuarantineRunDocument d;
  d.version = "0.1.0";
  d.profileName = "strict";
  d.profileDescription = "No \"extras\"";
  d.asn = 64500;
  d.memberName = "Example <Net>";
  d.macs = {"02:00:5e:10:00:01"};
  d.ipv4 = {"206.223.115.10"};
  d.ipv6 = {};
  d.vlan = 100;
  d.lanPrefixes = {"206.223.115.0/24"};
  d.inputKind = "file";
  d.inputName = "port.pcap";
  d.start = CaptureTime{1'781'517'600, 0, 0};
  // 900 seconds after the start, so 10:15:00. The quarter second is written as .25 with its
  // trailing zeros dropped.
  d.end = CaptureTime{1'781'518'500, 250'000'000, 0};
  d.frames = 120;
  d.verdict = "fail";
  QuarantineCheckOutcome sourceMAC;
  sourceMAC.name = "source-mac";
  sourceMAC.severity = "fail";
  sourceMAC.verdict = "fail";
  sourceMAC.count = 3;
  sourceMAC.first = CaptureTime{1'781'517'601, 0, 0};
  sourceMAC.last = CaptureTime{1'781'517'700, 0, 0};
  // The length of 60 is given separately from the data, which holds just 12 bytes, so the writer
  // must not derive one from the other.
  sourceMAC.examples.push_back({7, CaptureTime{1'781'517'601, 0, 0}, 60,
                                "source MAC 02:00:5e:10:00:02 is not the member's", "OSPF", exampleFrame});
  QuarantineCheckOutcome vlanTag;
  vlanTag.name = "vlan-tag";
  vlanTag.severity = "warn";
  vlanTag.verdict = "pass";
  QuarantineCheckOutcome proxyARP;
  proxyARP.name = "proxy-arp";
  proxyARP.severity = "fail";
  proxyARP.verdict = "not-run";
  // The order here is the order in the document. It differs from the order in which the checks are
  // built above. The two without a first and last time give null for both.
  d.checks = {vlanTag, sourceMAC, proxyARP};
  return d;
}

TEST(QuarantineRunDocument, IsExactlyTheseBytes) {
  EXPECT_EQ(writeQuarantineRunDocument(sampleRun()),
            R"({"tool":"ixsentry-quarantine","version":"0.1.0","profile":{"name":"strict",)"
            R"("description":"No \"extras\""},"member":{"asn":64500,"name":"Example \u003cNet\u003e",)"
            R"("macs":["02:00:5e:10:00:01"],"ipv4":["206.223.115.10"],"ipv6":[],"vlan":100,)"
            R"("lan_prefixes":["206.223.115.0/24"]},"input":{"kind":"file","name":"port.pcap"},)"
            R"("start":"2026-06-15T10:00:00Z","end":"2026-06-15T10:15:00.25Z","frames":120,"verdict":"fail",)"
            R"("checks":[{"name":"vlan-tag","severity":"warn","verdict":"pass","count":0,"first":null,)"
            R"("last":null,"examples":[]},{"name":"source-mac","severity":"fail","verdict":"fail","count":3,)"
            R"("first":"2026-06-15T10:00:01Z","last":"2026-06-15T10:01:40Z","examples":[{"frame":7,)"
            R"("time":"2026-06-15T10:00:01Z","length":60,"reason":"source MAC 02:00:5e:10:00:02 is not the )"
            R"(member's","summary":"OSPF","data":"AQBeAAAFAgBeEAAC"}]},{"name":"proxy-arp","severity":"fail",)"
            R"("verdict":"not-run","count":0,"first":null,"last":null,"examples":[]}]})"
            "\n");
}

TEST(QuarantineRunDocument, UnknownMemberAndNoFramesAreNull) {
  QuarantineRunDocument d = sampleRun();
  // Zero marks an unknown member number and is written as null, never as 0. VLAN, start and end
  // are optional values that are reset instead.
  d.asn = 0;
  d.vlan.reset();
  d.start.reset();
  d.end.reset();
  const std::string body = writeQuarantineRunDocument(d);
  EXPECT_NE(body.find(R"("member":{"asn":null,)"), std::string::npos);
  EXPECT_NE(body.find(R"("vlan":null,)"), std::string::npos);
  EXPECT_NE(body.find(R"("start":null,"end":null,)"), std::string::npos);

  const Result<QuarantineRunSummary> read = readQuarantineRunDocument(body);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  // On the way back, a null number gives an empty optional, while null times give empty strings.
  EXPECT_FALSE(read->asn.has_value());
  EXPECT_EQ(read->start, "");
  EXPECT_EQ(read->end, "");
}

TEST(QuarantineRunDocument, ReaderGivesWhatTheReceiverLists) {
  const Result<QuarantineRunSummary> read = readQuarantineRunDocument(writeQuarantineRunDocument(sampleRun()));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->asn, 64500);
  EXPECT_EQ(read->memberName, "Example <Net>");
  EXPECT_EQ(read->verdict, "fail");
  EXPECT_EQ(read->profile, "strict");
  // The summary keeps times as the text of the document, so the fraction .25 comes through as
  // written.
  EXPECT_EQ(read->start, "2026-06-15T10:00:00Z");
  EXPECT_EQ(read->end, "2026-06-15T10:15:00.25Z");
  EXPECT_EQ(read->frames, 120);
  // Only checks that warned or failed are listed, in document order.
  EXPECT_EQ(read->brokenChecks, "source-mac fail 3");
}

}  // namespace
}  // namespace ixsentry
