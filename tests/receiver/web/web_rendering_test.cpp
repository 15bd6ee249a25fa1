// What the web part writes: a stored frame's layers as /api/frame and the
// frame page show them (one description of the decoded layers, written by the
// JSON writer and by the page template, field for field), and the API's JSON
// text.
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "receiver/core/frame_description.h"
#include "receiver/web/address_pages.h"
#include "receiver/web/api_json.h"
#include "receiver/web/front_page.h"
#include "receiver/web/history_chart.h"
#include "receiver/web/html_view.h"
#include "receiver/web/incident_view.h"
#include "support/frame_builder.h"
#include "wire/labels.h"

namespace ixsentry::receiver {
namespace {

using namespace ixsentry::testing;

StoredFrame stored(const Bytes& bytes) {
  StoredFrame frame;
  frame.summary.id = 7;
  frame.summary.sourceMAC = "00:11:22:33:44:55";
  frame.summary.label = "test";
  frame.frame = bytes;
  return frame;
}

// The page rows `rows` ("<tr><th>..."), one after the other in the page.
void expectRowsInOrder(const std::string& page, const std::vector<std::string>& rows, const char* what) {
  size_t at = 0;
  for (const std::string& row : rows) {
    const size_t found = page.find(row, at);
    ASSERT_NE(found, std::string::npos) << what << ": no " << row << " after offset " << at << " in\n" << page;
    at = found + row.size();
  }
}

TEST(FrameLayers, JSONAndPageShowTheSameLayers) {
  const MAC source = mac("00:11:22:33:44:55");
  const Bytes tcpHeader = hexBytes("00 b3 9c 40 00 00 00 01 00 00 00 00 50 02 ff ff 00 00 00 00");
  struct Case {
    const char* what;
    Bytes frame;
    std::string layersJSON;  // from "layers" on
    std::vector<std::string> rows;
  };
  for (const Case& c : std::vector<Case>{
           {"IPv6 router solicitation",
            ethernetFrame(mac("33:33:00:00:00:02"), source, 0x86dd,
                          ipv6Packet(58, ipv6("fe80::1"), ipv6("ff02::2"), icmpv6Message(133, 0))),
            R"("layers":[{"layer":"Ethernet","source":"00:11:22:33:44:55","destination":"33:33:00:00:00:02",)"
            R"("etherType":34525},{"layer":"IPv6","source":"fe80::1","destination":"ff02::2","nextHeader":58,)"
            R"("hopLimit":1},{"layer":"ICMPv6","type":133,"code":0}],"decodeError":null})",
            {"<tr><th>Ethernet</th><td>00:11:22:33:44:55 → 33:33:00:00:00:02, EtherType 0x86dd</td></tr>",
             "<tr><th>IPv6</th><td>fe80::1 → ff02::2, next header 58, hop limit 1</td></tr>",
             "<tr><th>ICMPv6</th><td>type 133, code 0</td></tr>", "<tr><th>Rules</th>"}},
           {"BGP over TCP",
            ethernetFrame(mac("00:aa:bb:cc:dd:ee"), source, 0x0800,
                          ipv4Packet(6, ipv4("192.0.2.1"), ipv4("192.0.2.2"), tcpHeader)),
            R"("layers":[{"layer":"Ethernet","source":"00:11:22:33:44:55","destination":"00:aa:bb:cc:dd:ee",)"
            R"("etherType":2048},{"layer":"IPv4","source":"192.0.2.1","destination":"192.0.2.2","protocol":6,)"
            R"("ttl":1},{"layer":"TCP","sourcePort":179,"destinationPort":40000}],"decodeError":null})",
            {"<tr><th>IPv4</th><td>192.0.2.1 → 192.0.2.2, protocol 6, TTL 1</td></tr>",
             "<tr><th>TCP</th><td>port 179 → 40000</td></tr>", "<tr><th>Rules</th>"}},
           // 802.3 shows its length on the page; the JSON keeps the EtherType
           // field, 0 for 802.3.
           {"spanning tree BPDU",
            llcFrame(mac("01:80:c2:00:00:00"), source, hexBytes("42 42 03 00 00 00 00 00")),
            R"("layers":[{"layer":"Ethernet","source":"00:11:22:33:44:55","destination":"01:80:c2:00:00:00",)"
            R"("etherType":0}],"decodeError":null})",
            {"<tr><th>Ethernet</th><td>00:11:22:33:44:55 → 01:80:c2:00:00:00, 802.3 length 8</td></tr>"}},
       }) {
    const std::string json = frameJSON(stored(c.frame), nullptr);
    EXPECT_NE(json.find(c.layersJSON), std::string::npos) << c.what << ":\n" << json;
    expectRowsInOrder(framePage(stored(c.frame), nullptr, 0), c.rows, c.what);
  }
}

TEST(FrameLayers, ADecodeErrorIsTheSameTextInBothForms) {
  // An IPv4 header cut short after three bytes.
  const Bytes frame = ethernetFrame(mac("01:00:5e:00:00:05"), mac("00:11:22:33:44:55"), 0x0800, hexBytes("45 00 00"));
  const FrameDescription description = describeFrame(frame);
  ASSERT_TRUE(description.decodeError);
  ASSERT_FALSE(description.decodeError->empty());
  EXPECT_EQ(description.ruleVerdict, "not judged: the daemon skips frames that do not decode");
  EXPECT_NE(frameJSON(stored(frame), nullptr).find("\"decodeError\":\"" + *description.decodeError + "\"}"),
            std::string::npos);
  expectRowsInOrder(
      framePage(stored(frame), nullptr, 0),
      {"<tr><th>Ethernet</th>", "<tr><th>Error</th><td>" + htmlEscape(*description.decodeError) + "</td></tr>",
       "<tr><th>Rules</th><td>not judged: the daemon skips frames that do not decode</td></tr>"},
      "cut short");
}

// Text from uploads reaches the JSON with <, > and & escaped, so it cannot
// open markup wherever the JSON is shown, and with U+2028 and U+2029 escaped
// (line ends to JavaScript); other text, a quotation mark and a backslash are
// written the ordinary way.
TEST(APIJSON, MarkupAndScriptLineEndsAreWrittenEscaped) {
  FrameSummary frame;
  frame.sourceMAC = "00:11:22:33:44:55";
  frame.label = "<b>\"x\" & y\\z</b>\u2028\u2029 \u00e9\u2014";
  const std::string json = frameSummariesJSON({frame}, nullptr);
  // é and the dash stay as they are.
  const std::string expected =
      R"("label":"\u003cb\u003e\"x\" \u0026 y\\z\u003c/b\u003e\u2028\u2029 )" + std::string("\u00e9\u2014") + "\",";
  EXPECT_NE(json.find(expected), std::string::npos) << json;
}

// Ages in the units a reader takes in at a glance, each cut at its boundary,
// past and to come alike, and whole at the ends of the clock's range.
TEST(AgeText, MinutesHoursOrDaysEitherWay) {
  constexpr int64_t now = 1'000'000'000;
  const struct {
    int64_t then;
    const char* shown;
  } cases[] = {
      {now, "just now"},
      {now - 59, "just now"},
      {now + 59, "just now"},
      {now - 60, "1 min ago"},
      {now - 3599, "59 min ago"},
      {now - 3600, "1 h ago"},
      {now - (2 * 86400 - 1), "47 h ago"},
      {now - 2 * 86400, "2 d ago"},
      {now - 400 * 86400, "400 d ago"},
      {now + 60, "in 1 min"},
      {now + 3 * 3600 + 59, "in 3 h"},
      {now + 9 * 86400, "in 9 d"},
      {std::numeric_limits<int64_t>::max(), "in 106751991155726 d"},
      {std::numeric_limits<int64_t>::min(), "106751991178874 d ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(ageText(now, c.then), c.shown) << c.then;
}

// Every time a page lists carries its age at the page's time, through the
// one partial: the incident list with its marks, and the frame page.
TEST(PageTimes, ShowTheirAgeAndTheListItsMarks) {
  const int64_t now = 1'767'225'600;
  Incident acknowledged;
  acknowledged.id = 1;
  acknowledged.exchangeId = 3814;
  acknowledged.subject = "00:11:22:33:44:55";
  acknowledged.label = "STP";
  acknowledged.opened = now - 7200;
  acknowledged.lastSeen = now - 120;
  acknowledged.acknowledgedBy = "alice";
  Incident silenced = acknowledged;
  silenced.id = 2;
  silenced.acknowledgedBy.reset();
  silenced.silenced = true;
  silenced.state = IncidentState::Resolved;
  silenced.resolved = now - 3 * 86400;
  const std::string list = incidentsPage({acknowledged, silenced}, IncidentFilter{}, nullptr, now);
  const size_t first = list.find("<a href=\"/incident?id=1\">");
  const size_t second = list.find("<a href=\"/incident?id=2\">");
  ASSERT_NE(second, std::string::npos) << list;
  const std::string firstRow = list.substr(first, second - first);
  const std::string secondRow = list.substr(second);
  EXPECT_NE(firstRow.find("acknowledged by alice"), std::string::npos) << firstRow;
  EXPECT_EQ(firstRow.find("silenced"), std::string::npos) << firstRow;
  EXPECT_NE(firstRow.find("<time datetime=\"2025-12-31T22:00:00Z\">2025-12-31T22:00:00Z</time> "
                          "<small class=\"age\">(2 h ago)</small>"),
            std::string::npos)
      << firstRow;
  EXPECT_NE(firstRow.find("(2 min ago)"), std::string::npos);
  EXPECT_EQ(secondRow.find("acknowledged by"), std::string::npos);
  EXPECT_NE(secondRow.find("<span class=\"mark silenced\">silenced</span>"), std::string::npos) << secondRow;
  EXPECT_NE(secondRow.find("(3 d ago)"), std::string::npos);
  const std::string json = incidentsJSON({acknowledged, silenced}, nullptr);
  EXPECT_NE(json.find(R"("acknowledged":{"by":"alice"})"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("acknowledged":null)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("silenced":true)"), std::string::npos) << json;

  StoredFrame frame = stored({});
  frame.summary.captured = {now - 90, 500, 0};
  frame.summary.receivedAt = now - 30;
  const std::string page = framePage(frame, nullptr, now);
  EXPECT_NE(page.find("2025-12-31T23:58:30.0000005Z</time> <small class=\"age\">(1 min ago)</small>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("(just now)"), std::string::npos);
}

// Open incidents lead the page, grouped by exchange and label, the longest
// open first, over a chart of the last 30 days.
TEST(FrontPage, OpenIncidentsAreGroupedOldestFirstAboveTheOffenders) {
  const int64_t now = 1'767'225'600 + 12 * 3600;
  FrontPage front;
  front.now = now;
  // By exchange and label, as the store counts them.
  front.openIncidents = {{3814, "OSPF", 1, now - 7200}, {3814, "STP", 2, now - 90000}, {3815, "STP", 1, now - 4000}};
  front.lastDays = {{now - now % 86400, "known-bad", "STP", 5}, {now - now % 86400, "known-bad", "OSPF", 7}};
  const std::string page = overviewPage({}, Window{now - 86400, now, std::nullopt}, nullptr, 0, &front);
  const size_t stp = page.find("2 open</a> STP on Exchange LAN 3814");
  const size_t other = page.find("1 open</a> STP on Exchange LAN 3815");
  const size_t ospf = page.find("1 open</a> OSPF on Exchange LAN 3814");
  ASSERT_NE(stp, std::string::npos) << page;
  EXPECT_LT(stp, ospf);
  EXPECT_LT(ospf, other);
  EXPECT_NE(page.find("(25 h ago)"), std::string::npos);
  // Today's bar stacked of its labels, each in its own colour, named in
  // the tooltip (most first) and in the legend.
  EXPECT_NE(page.find("OSPF 7, STP 5"), std::string::npos);
  for (const char* label : {"OSPF", "STP"}) {
    EXPECT_NE(page.find("fill=\"" + labelColour(label) + "\" data-label=\"" + label + "\""), std::string::npos)
        << label << page;
    EXPECT_NE(page.find("data-label=\"" + std::string(label) + "\"><svg"), std::string::npos) << label;
  }
  std::set<std::string> colours;
  for (const char* label : labelTable) colours.insert(labelColour(label));
  EXPECT_EQ(colours.size(), labelTable.size()) << "a colour of its own for each label";
  EXPECT_LT(page.find("Open incidents"), page.find("No offenders in this window."));
  EXPECT_NE(page.find("/incidents?exchange=3814&amp;label=STP&amp;state=open"), std::string::npos);
}

// A member's page shows its addresses as the Addresses page does, with
// their exchange LAN, and a chart per kind of its frames over the window.
TEST(MemberPage, ShowsItsAddressesAndItsFramesByKind) {
  const int64_t now = 1'767'225'600 + 12 * 3600;
  MemberNeighbours neighbours;
  AddressRow answering;
  answering.address = "206.223.115.1";
  answering.memberAsn = 64500;
  answering.memberName = "Alpha";
  answering.claimants = {{"02:00:00:00:00:a1", 64500, 5, now - 120}, {"02:00:00:00:00:01", std::nullopt, 2, now - 60}};
  answering.answering = true;
  answering.answeringSince = now - 3600;
  answering.flags = {"Foreign ARP address"};
  AddressRow silent;
  silent.address = "2001:504:0:b::1";
  silent.memberAsn = 64500;
  silent.answering = false;
  silent.answeringSince = now - 600;
  neighbours.addresses = {{3814, answering}, {3815, silent}};
  const int64_t hour = now - now % 3600;
  neighbours.frames = {{hour - 7200, 11, 12, 13, 14}, {hour - 3600, 21, 0, 23, 0}};
  const std::string page = memberPage(64500, {}, Window{now - 86400, now, std::nullopt, now}, nullptr, {}, &neighbours);

  // Each time with its age.
  const auto shown = [](int64_t at, const char* age) {
    return "<time datetime=\"" + timeText(at) + "\">" + timeText(at) + "</time> <small class=\"age\">(" + age +
           ")</small>";
  };
  expectRowsInOrder(
      page,
      {"<td><a href=\"/addresses?exchange=3814\">3814</a></td><td>206.223.115.1</td>",
       "<a href=\"/mac?mac=02:00:00:00:00:a1\">02:00:00:00:00:a1</a> (AS64500) last seen " +
           shown(now - 120, "2 min ago"),
       "<a href=\"/mac?mac=02:00:00:00:00:01\">02:00:00:00:00:01</a> last seen " + shown(now - 60, "1 min ago"),
       "answering since " + shown(now - 3600, "1 h ago"), "<td>Foreign ARP address</td>",
       "<td><a href=\"/addresses?exchange=3815\">3815</a></td><td>2001:504:0:b::1</td>",
       "not answering since " + shown(now - 600, "10 min ago")},
      "address rows");
  for (const char* kind : {"broadcast", "multicast", "ARP", "ND"}) {
    const std::string caption = std::string("<figcaption>AS64500, ") + kind + " frames per hour</figcaption>";
    EXPECT_NE(page.find(caption), std::string::npos) << kind << "\n" << page;
  }
  // Each kind's bars carry its own counts; an hour without frames of a kind
  // has no bar.
  expectRowsInOrder(page,
                    {"data-count=\"11\"", "data-count=\"21\"", "data-count=\"12\"", "data-count=\"13\"",
                     "data-count=\"23\"", "data-count=\"14\"", "</figure></div>"},
                    "bars by kind");
  EXPECT_EQ(page.find("data-count=\"0\""), std::string::npos);

  // Without the sensors' side (no neighbour store) the page has none of it.
  const std::string plain = memberPage(64500, {}, Window{now - 86400, now, std::nullopt}, nullptr, {});
  EXPECT_EQ(plain.find("<h2>Addresses</h2>"), std::string::npos);
  EXPECT_EQ(plain.find("ARP frames"), std::string::npos);
}

// Every page's header links the address pages, keeping the exchange the
// page shows.
TEST(Layout, LinksTheAddressPagesWithThePagesExchange) {
  const int64_t now = 1'767'225'600;
  const std::string any = overviewPage({}, Window{now - 86400, now, std::nullopt}, nullptr);
  EXPECT_NE(any.find("<a href=\"/addresses\">Addresses</a> · <a href=\"/dead-addresses\">Dead addresses</a>"),
            std::string::npos)
      << any;
  const std::string one = memberPage(64500, {}, Window{now - 86400, now, 3814}, nullptr, {});
  EXPECT_NE(one.find("<a href=\"/addresses?exchange=3814\">Addresses</a> · <a "
                     "href=\"/dead-addresses?exchange=3814\">Dead addresses</a>"),
            std::string::npos)
      << one;
  EXPECT_NE(messagePage("Not found", "no such frame").find("<a href=\"/dead-addresses\">Dead addresses</a>"),
            std::string::npos);
}

}  // namespace
}  // namespace ixsentry::receiver
