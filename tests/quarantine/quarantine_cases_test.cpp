// The quarantine checks over small captures built here, through the whole
// --read path: each violation breaks exactly its own check, a clean member
// passes, and the report's forms say so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "capture/capture_test_tools.h"
#include "pcap/capture_file_reader.h"
#include "quarantine/port_checker.h"
#include "quarantine/probe_plan.h"
#include "quarantine/quarantine_run.h"
#include "support/frame_builder.h"
#include "support/gzip.h"
#include "support/manual_clock.h"
#include "support/pcapng_builder.h"
#include "support/temp_directory.h"

namespace ixsentry::quarantine {
namespace {

using namespace ixsentry::testing;
using nlohmann::json;

// The member sits on the LAN of 206.223.115.0/24 and 2001:504:0:b::/64 (one
// exchange LAN in the embedded table).
const MAC memberMAC = mac("02:00:5e:10:00:01");
const MAC peerMAC = mac("02:00:5e:10:00:02");
const MAC broadcast = mac("ff:ff:ff:ff:ff:ff");
// Addresses stay text because the frame builders parse them on use and memberOptions passes the
// same spelling to IPAddress::parse.
constexpr const char* memberIPv4 = "206.223.115.78";
constexpr const char* peerIPv4 = "206.223.115.77";
constexpr const char* memberIPv6 = "2001:504:0:b::78";
constexpr const char* peerIPv6 = "2001:504:0:b::77";

// Builds an Ethernet ARP packet for IPv4. The sender hardware address is always the Ethernet
// source, so a case can vary the claimed IP without also creating a MAC mismatch. The target MAC
// defaults to zeros, as in a request that does not know it yet.
Bytes arp(uint16_t operation, const MAC& src, const MAC& dst, const char* senderIP, const char* targetIP,
          const MAC& targetMAC = mac("00:00:00:00:00:00")) {
  const IPv4 sender = ipv4(senderIP), target = ipv4(targetIP);
  // Hardware type 1, protocol 0x0800, address lengths 6 and 4, then the operation in network byte
  // order: 1 asks, 2 answers.
  Bytes body = {0, 1, 8, 0, 6, 4, uint8_t(operation >> 8), uint8_t(operation)};
  body.insert(body.end(), src.begin(), src.end());
  body.insert(body.end(), sender.begin(), sender.end());
  body.insert(body.end(), targetMAC.begin(), targetMAC.end());
  body.insert(body.end(), target.begin(), target.end());
  // The 28-byte body and 14-byte header make only 42 bytes, hence the padding to the Ethernet
  // minimum.
  return paddedToMinimum(ethernetFrame(dst, src, 0x0806, body));
}

// Type 135 is a neighbour solicitation and 136 an advertisement. The target inside the message is
// separate from the IPv6 source and destination, so a test can make just one of them wrong.
Bytes neighbourMessage(uint8_t type, const char* from, const char* to, const MAC& dst, const char* target,
                       const MAC& src = memberMAC) {
  const IPv6 targetAddress = ipv6(target);
  Bytes body = icmpv6Message(type, 0, Bytes(targetAddress.begin(), targetAddress.end()));
  return ethernetFrame(dst, src, 0x86dd, ipv6Packet(58, ipv6(from), ipv6(to), body));
}

// Only the source MAC varies; the IPv4 source stays the member's. A frame from a foreign MAC
// therefore breaks the source MAC check and nothing else.
Bytes ipv4Unicast(const MAC& src = memberMAC) {
  return paddedToMinimum(
      ethernetFrame(peerMAC, src, 0x0800, ipv4Packet(1, ipv4(memberIPv4), ipv4(peerIPv4), icmpEchoRequest())));
}

// Next header 59 means that no upper-layer protocol follows, so the source address is the only
// thing a check can object to here.
Bytes ipv6Unicast(const char* from = memberIPv6) {
  return ethernetFrame(peerMAC, memberMAC, 0x86dd, ipv6Packet(59, ipv6(from), ipv6(peerIPv6), filler(8)));
}

// What a well-behaved router sends: ARP and NS for its peers, answers, and
// unicast traffic of both families.
std::vector<Bytes> cleanFrames() {
  // Other tests depend on there being eight frames: the report test expects the first bad frame to
  // be number 9, the progress test expects a final count of 8, and the cut capture ends after 7.
  // Adding or removing a frame means updating those numbers.
  return {
      arp(1, memberMAC, broadcast, memberIPv4, peerIPv4),
      arp(2, memberMAC, peerMAC, memberIPv4, peerIPv4, peerMAC),
      neighbourMessage(135, memberIPv6, "ff02::1:ff00:77", mac("33:33:ff:00:00:77"), peerIPv6),
      neighbourMessage(136, memberIPv6, peerIPv6, peerMAC, memberIPv6),
      neighbourMessage(135, "fe80::1", peerIPv6, peerMAC, peerIPv6),  // from its link-local address
      neighbourMessage(135, "::", "ff02::1:ff00:78", mac("33:33:ff:00:00:78"), memberIPv6),  // its own DAD
      ipv4Unicast(),
      ipv6Unicast(),
  };
}

// Gives each test its own temporary directory and a clock that no test advances. A test writes a
// capture with writeFile, names it in memberOptions and passes the options to run, which collects
// the status, the parsed JSON report and the error text.
class QuarantineCases : public ::testing::Test {
 protected:
  std::string writeFile(const std::string& name, const Bytes& bytes) {
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the run opens the file.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
  }
  // A file that cannot be opened reads as an empty string, which run relies on when no report was
  // written.
  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Frames are stamped one second apart in the order given, each a quarter of a second past the
  // full second. An empty list gives a capture with a file header and no records.
  static Bytes pcapOf(const std::vector<Bytes>& frames) {
    StreamBuilder stream;
    stream.header();
    uint32_t second = 1'765'000'000;
    for (const Bytes& frame : frames) stream.record(second++, 250'000, frame);
    return stream.bytes;
  }

  // Describes the member by MAC and addresses alone, without an AS number; the LAN prefixes in the
  // report must be derived from these addresses. Every run in a test writes its report to the same
  // path, so a later run replaces the earlier one.
  QuarantineOptions memberOptions(const std::string& capture) const {
    QuarantineOptions options;
    options.readFile = capture;
    options.macs = {memberMAC};
    options.addresses = {*IPAddress::parse(memberIPv4), *IPAddress::parse(memberIPv6)};
    options.jsonFile = dir_ + "/report.json";
    return options;
  }

  struct Run {
    // A value no expectation accepts, so a status that was never set cannot pass for a result.
    int status = -1;
    json report;
    std::string errors;
  };
  // Runs the quarantine once in this process, with its output and error streams sent to files.
  Run run(const QuarantineOptions& options, HttpPoster* poster = nullptr, bool progress = false) {
    const std::string errorsPath = dir_ + "/errors", outputPath = dir_ + "/output";
    // Truncating matters when a test runs twice: the second result must not contain the error text
    // of the first.
    const int errors = ::open(errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int output = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    RunContext context;
    context.outputFd = output;
    context.errorFd = errors;
    context.clock = &clock_;
    context.version = "test";
    context.poster = poster;
    context.showProgress = progress;
    Run result;
    result.status = runQuarantine(options, context);
    ::close(errors);
    ::close(output);
    result.errors = readFile(errorsPath);
    // With exceptions turned off, a missing or broken report becomes a discarded JSON value. Runs
    // that end with status 2 write no report and still have to return here, so their status and
    // errors can be checked.
    result.report = json::parse(readFile(options.jsonFile), nullptr, false);
    return result;
  }

  // Must stay declared before dir_, whose initialiser reads its path; members are initialised in
  // declaration order.
  test_support::TempDirectory temp_{"ixsentry-quarantine-test"};
  std::string dir_ = temp_.path();
  ManualClock clock_;
};

// The checks with frames counted under them, by name.
std::map<std::string, uint64_t> brokenChecks(const json& report) {
  std::map<std::string, uint64_t> broken;
  for (const json& check : report["checks"]) {
    // Checks with a zero count are left out, so comparing the whole map also proves that no other
    // check counted a frame.
    if (check["count"].get<uint64_t>() > 0) broken[check["name"].get<std::string>()] = check["count"];
  }
  return broken;
}

// Each case adds its frames to the clean traffic and expects one check to count them. The status
// follows the verdict: 0 for pass, 1 for warn and 3 for fail.
TEST_F(QuarantineCases, EachViolationBreaksExactlyItsCheck) {
  // Used by two cases with different profiles: strict counts it as non-unicast, while strict-mld
  // lets it pass.
  Bytes mldReport =
      ethernetFrame(mac("33:33:00:00:00:16"), memberMAC, 0x86dd,
                    ipv6PacketWithRouterAlert(58, ipv6("fe80::1"), ipv6("ff02::16"), icmpv6Message(143, 0, filler(4))));
  const struct Case {
    const char* name;
    std::vector<Bytes> extra;
    std::string check;  // empty: a clean pass
    std::string verdict;
    int status;
    const char* profile = "strict";
  } cases[] = {
      {"clean member", {}, "", "pass", 0},
      {"a second MAC", {ipv4Unicast(mac("02:00:5e:10:00:99"))}, "source-mac", "fail", 3},
      {"a tag on an untagged port",
       {vlanTaggedFrame(peerMAC, memberMAC, 100, 0x0800, ipv4Packet(1, ipv4(memberIPv4), ipv4(peerIPv4), {}))},
       "vlan-tag",
       "fail",
       3},
      {"LLDP", {ethernetFrame(mac("01:80:c2:00:00:0e"), memberMAC, 0x88cc, filler(40))}, "deny-list", "fail", 3},
      {"router advertisement",
       {ethernetFrame(mac("33:33:00:00:00:01"), memberMAC, 0x86dd,
                      ipv6Packet(58, ipv6("fe80::1"), ipv6("ff02::1"), icmpv6Message(134, 0, filler(8))))},
       "router-advertisement",
       "fail",
       3},
      {"ARP for an address outside the prefix",
       {arp(1, memberMAC, broadcast, memberIPv4, "10.1.1.1")},
       "arp-nd-addresses",
       "fail",
       3},
      {"ARP from another address",
       {arp(1, memberMAC, broadcast, "206.223.115.99", peerIPv4)},
       "arp-nd-addresses",
       "fail",
       3},
      {"neighbour solicitation from an autoconfigured address",
       {neighbourMessage(135, "2001:504:0:b:0:5eff:fe10:1", "ff02::1:ff00:77", mac("33:33:ff:00:00:77"), peerIPv6)},
       "arp-nd-addresses",
       "fail",
       3},
      {"an autoconfigured IPv6 source", {ipv6Unicast("2001:504:0:b:0:5eff:fe10:1")}, "ipv6-source", "warn", 1},
      {"a privacy IPv6 source", {ipv6Unicast("2001:504:0:b:8d3a:21c4:77e0:9b15")}, "ipv6-source", "warn", 1},
      {"a site-local IPv6 source", {ipv6Unicast("fec0::78")}, "ipv6-source", "warn", 1},
      {"gratuitous ARP", {arp(1, memberMAC, broadcast, memberIPv4, memberIPv4)}, "gratuitous-arp", "warn", 1},
      {"MLD under strict", {mldReport}, "non-unicast", "fail", 3},
      {"MLD under strict-mld", {mldReport}, "", "pass", 0, "strict-mld"},
      {"IPv4 multicast",
       {ethernetFrame(mac("01:00:5e:01:01:01"), memberMAC, 0x0800,
                      ipv4Packet(17, ipv4(memberIPv4), ipv4("239.1.1.1"), udpDatagram(9999, 9999, filler(4))))},
       "non-unicast",
       "fail",
       3},
      {"LLC",
       {paddedToMinimum(llcFrame(peerMAC, memberMAC, hexBytes("aa aa 03 00 00 00 08 00")))},
       "ethertype",
       "fail",
       3},
      {"MPLS", {ethernetFrame(peerMAC, memberMAC, 0x8847, filler(46))}, "ethertype", "fail", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> frames = cleanFrames();
    // The extra frames go in after the third clean one, so clean traffic surrounds them and must
    // still pass. The second MAC case, for example, yields nine frames with a single one counted
    // under source-mac.
    frames.insert(frames.begin() + 3, c.extra.begin(), c.extra.end());
    QuarantineOptions options = memberOptions(writeFile("capture.pcap", pcapOf(frames)));
    options.profile = c.profile;
    const Run result = run(options);
    EXPECT_EQ(result.status, c.status) << result.errors;
    EXPECT_EQ(result.report["verdict"], c.verdict);
    EXPECT_EQ(result.report["frames"], frames.size());
    std::map<std::string, uint64_t> expected;
    // One count per extra frame: a frame that could offend several checks is counted under one.
    // For a clean pass the map stays empty.
    if (!c.check.empty()) expected[c.check] = c.extra.size();
    EXPECT_EQ(brokenChecks(result.report), expected);
    EXPECT_EQ(result.report["checks"][3]["verdict"], "not-run");  // proxy-arp needs --probe
  }
}

TEST_F(QuarantineCases, TaggedPortWantsItsOwnTagOnEveryFrame) {
  const Bytes right =
      vlanTaggedFrame(peerMAC, memberMAC, 100, 0x0800, ipv4Packet(1, ipv4(memberIPv4), ipv4(peerIPv4), {}));
  const Bytes wrong =
      vlanTaggedFrame(peerMAC, memberMAC, 200, 0x0800, ipv4Packet(1, ipv4(memberIPv4), ipv4(peerIPv4), {}));
  // Of the four frames, the first two carry VLAN 100 and count nowhere. The third has VLAN 200 and
  // the fourth has no tag, which gives the count of 2 and the order of the two reasons below.
  QuarantineOptions options = memberOptions(writeFile("tagged.pcap", pcapOf({right, right, wrong, ipv4Unicast()})));
  options.taggedVLAN = 100;
  const Run result = run(options);
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(brokenChecks(result.report), (std::map<std::string, uint64_t>{{"vlan-tag", 2}}));
  const json& examples = result.report["checks"][0]["examples"];
  ASSERT_EQ(examples.size(), 2u);
  EXPECT_EQ(examples[0]["reason"], "VLAN 200 instead of 100");
  EXPECT_EQ(examples[1]["reason"], "untagged on a port tagged for VLAN 100");
}

// A check set to off is not applied: its frames go on to the next check.
TEST_F(QuarantineCases, ProfileFileCanSwitchACheckOff) {
  const std::string profile = dir_ + "/lenient.profile";
  // The temporary stream closes at the end of the statement, so the profile is complete on disk
  // before it is loaded. Its EtherType list leaves out 0x88cc, the type of the frame sent below.
  std::ofstream(profile) << "ethertypes 0x0800 0x0806 0x86dd\nbroadcast arp\nmulticast neighbour-discovery\n"
                            "check deny-list off\n";
  QuarantineOptions options = memberOptions(
      writeFile("lldp.pcap", pcapOf({ethernetFrame(mac("01:80:c2:00:00:0e"), memberMAC, 0x88cc, filler(40))})));
  // A path is given here where other cases give the name of a built-in profile.
  options.profile = profile;
  const Run result = run(options);
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.report["checks"][7]["verdict"], "off");
  // The frame's destination is a group address that this profile does not permit, so it is counted
  // as non-unicast. Its EtherType is not listed either, but the frame is not counted a second time
  // under ethertype.
  EXPECT_EQ(brokenChecks(result.report), (std::map<std::string, uint64_t>{{"non-unicast", 1}}));
}

TEST_F(QuarantineCases, ReportFormsAgree) {
  std::vector<Bytes> frames = cleanFrames();
  // Twelve is more than examplesPerCheck, so the full count and the capped list of examples can be
  // told apart.
  for (int i = 0; i < 12; ++i) frames.push_back(ipv4Unicast(mac("02:00:5e:10:00:99")));
  // pcapng, gzip-compressed, as a packet analyser saves it.
  PcapNGBuilder capture;
  // Link type 1 is Ethernet, and the resolution of 9 makes timestamps count in units of 10^-9
  // seconds, matching nanos below.
  capture.section().interface(1, 262144, 9);
  uint64_t nanos = 1'765'000'000'000'000'000ull;
  // The time is advanced before each packet, so the first frame lies one second after the base, at
  // 05:46:41, and the twentieth at 05:47:00. The first foreign frame is the ninth, at 05:46:49.
  for (const Bytes& frame : frames) capture.packet(0, nanos += 1'000'000'000, frame);
  QuarantineOptions options = memberOptions(writeFile("capture.pcapng.gz", gzipped(capture.bytes)));
  options.htmlFile = dir_ + "/report.html";
  options.evidenceFile = dir_ + "/evidence.pcap";
  const Run result = run(options);
  ASSERT_EQ(result.status, 3) << result.errors;

  const json& report = result.report;
  EXPECT_EQ(report["tool"], "ixsentry-quarantine");
  EXPECT_EQ(report["profile"]["name"], "strict");
  EXPECT_EQ(report["member"]["macs"], json::array({"02:00:5e:10:00:01"}));
  EXPECT_EQ(report["member"]["lan_prefixes"], json::array({"206.223.115.0/24", "2001:504:0:b::/64"}));
  EXPECT_EQ(report["input"]["kind"], "file");
  EXPECT_EQ(report["start"], "2025-12-06T05:46:41Z");
  EXPECT_EQ(report["end"], "2025-12-06T05:47:00Z");
  std::vector<std::string> names;
  for (const json& check : report["checks"]) names.push_back(check["name"]);
  EXPECT_EQ(names,
            (std::vector<std::string>{"vlan-tag", "source-mac", "router-advertisement", "proxy-arp", "arp-nd-addresses",
                                      "gratuitous-arp", "ipv6-source", "deny-list", "non-unicast", "ethertype"}));
  const json& sourceMAC = report["checks"][1];
  EXPECT_EQ(sourceMAC["count"], 12);
  EXPECT_EQ(sourceMAC["first"], "2025-12-06T05:46:49Z");
  EXPECT_EQ(sourceMAC["last"], "2025-12-06T05:47:00Z");
  ASSERT_EQ(sourceMAC["examples"].size(), examplesPerCheck);  // 12 frames, 10 examples
  // Frames are numbered from 1 across the whole capture, so the first one after the eight clean
  // frames is 9.
  EXPECT_EQ(sourceMAC["examples"][0]["frame"], 9);
  EXPECT_EQ(sourceMAC["examples"][0]["reason"], "source MAC 02:00:5e:10:00:99 is not the member's");
  EXPECT_EQ(sourceMAC["examples"][0]["summary"],
            "02:00:5e:10:00:99 > 02:00:5e:10:00:02, IPv4 206.223.115.78 > 206.223.115.77 protocol 1");

  // The page stands alone and shows every text escaped.
  const std::string html = readFile(options.htmlFile);
  // The escaped form must be present and the raw form absent; either test alone would miss a page
  // that prints the summary both ways.
  EXPECT_NE(html.find("02:00:5e:10:00:99 &gt; 02:00:5e:10:00:02"), std::string::npos);
  EXPECT_EQ(html.find("02:00:5e:10:00:99 > "), std::string::npos);
  // No src or href attribute may appear, so the page loads nothing and links nowhere.
  EXPECT_EQ(html.find("src="), std::string::npos);
  EXPECT_EQ(html.find("href="), std::string::npos);
  EXPECT_NE(html.find("<td class=\"fail\">fail</td>"), std::string::npos);
  // Given MACs and addresses alone, the run names no AS number.
  EXPECT_NE(html.find("<tr><th>Member</th><td>not given "), std::string::npos);
  EXPECT_EQ(html.find("ASunknown"), std::string::npos);

  // The evidence holds exactly the example frames.
  const int fd = ::open(options.evidenceFile.c_str(), O_RDONLY);
  CaptureFileReader evidence(fd);
  ASSERT_TRUE(evidence.open());
  size_t count = 0;
  // A read error ends the loop here and the end of the file ends it at the break below. An early
  // error leaves the count short, which the last expectation catches.
  while (auto frame = evidence.next()) {
    if (!*frame) break;
    // Index 8 is the first frame after the clean ones, so a clean frame in the evidence would not
    // match.
    EXPECT_EQ(Bytes((*frame)->bytes.begin(), (*frame)->bytes.end()), frames[8 + count]);
    ++count;
  }
  ::close(fd);
  EXPECT_EQ(count, examplesPerCheck);
}

// --post sends the JSON report as written; progress goes to the error
// stream only when asked for (a terminal).
TEST_F(QuarantineCases, PostsTheReportAndShowsProgressWhenAsked) {
  // Stands in for the network: it keeps what it was asked to send and answers 200, so no
  // connection is made.
  struct RecordingPoster final : HttpPoster {
    std::string url, contentType, body;
    Result<int> post(const std::string& to, std::string_view type, std::span<const uint8_t> bytes,
                     std::span<const std::string>) override {
      url = to;
      contentType = type;
      // The body is copied because the span only refers to the caller's bytes, while the test
      // compares them after the run has ended.
      body.assign(bytes.begin(), bytes.end());
      return 200;
    }
  } poster;
  QuarantineOptions options = memberOptions(writeFile("clean.pcap", pcapOf(cleanFrames())));
  options.postURL = "http://127.0.0.1:9990/quarantine-runs";
  Run result = run(options, &poster, /*progress=*/true);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(poster.url, options.postURL);
  EXPECT_EQ(poster.contentType, "application/json");
  // Compared as raw text rather than parsed JSON, so even a difference in spacing between the file
  // and the posted body fails.
  EXPECT_EQ(poster.body, readFile(options.jsonFile));
  // The clock stands still: the first frame shows, the rest of the second is
  // quiet, and the end shows the final count.
  EXPECT_EQ(result.errors, "\r1 frames | so far: pass   \r8 frames | so far: pass   \n");
  // The same options and poster again, with only the progress flag changed, so the silence is due
  // to that flag.
  result = run(options, &poster, /*progress=*/false);
  EXPECT_EQ(result.errors, "");
}

TEST_F(QuarantineCases, ACaptureWithoutFramesPassesWithoutTimesAndSaysSo) {
  QuarantineOptions options = memberOptions(writeFile("empty.pcap", pcapOf({})));
  const Run result = run(options);
  // Seeing no frames is not a failure: the status stays 0, and the notice on the error stream is
  // what tells this run from a clean one with traffic.
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.report["verdict"], "pass");
  EXPECT_EQ(result.report["frames"], 0);
  EXPECT_TRUE(result.report["start"].is_null());
  EXPECT_TRUE(result.report["end"].is_null());
  EXPECT_EQ(result.errors, "ixsentry-quarantine: no frame seen from " + options.readFile + "\n");
}

TEST_F(QuarantineCases, UnusableInputOrMemberEndsWithStatus2) {
  const std::string clean = writeFile("clean.pcap", pcapOf(cleanFrames()));
  Bytes cut = pcapOf(cleanFrames());
  // Five bytes are taken from the data of the eighth and last record, so seven whole frames are
  // read before the stream ends too early.
  cut.resize(cut.size() - 5);
  const std::string truncated = writeFile("cut.pcap", cut);
  const struct Case {
    const char* name;
    QuarantineOptions options;
    std::string error;
  } cases[] = {
      {"missing file", memberOptions(dir_ + "/none.pcap"), "cannot open " + dir_ + "/none.pcap"},
      {"cut capture", memberOptions(truncated), "capture stream ends inside record data (after 7 frames)"},
      {"unknown profile",
       [&] {
         QuarantineOptions o = memberOptions(clean);
         // A bare name is looked up as a profile name, unlike the path used for the profile file
         // above.
         o.profile = "lenient";
         return o;
       }(),
       "no profile named lenient"},
      {"member off every exchange LAN",
       [&] {
         QuarantineOptions o = memberOptions(clean);
         // Replaces both addresses, since a single one on a known LAN would still give the run a
         // prefix to work with.
         o.addresses = {*IPAddress::parse("10.0.0.1")};
         return o;
       }(),
       "none of the member's addresses lies on a known exchange LAN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one report path, so an old file is removed first; otherwise the check for
    // its absence could be answered by an earlier run.
    std::filesystem::remove(c.options.jsonFile);
    const Run result = run(c.options);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.errors.find(c.error), std::string::npos) << result.errors;
    EXPECT_FALSE(std::filesystem::exists(c.options.jsonFile)) << "a report of a run that did not finish";
  }
}

// The probe's targets are addresses the member does not hold: an answer for
// one from its MAC is proxy ARP (or proxy ND), counted there and not as a
// wrong address.
TEST(ProxyARP, AnswersForProbedAddressesFail) {
  Member member;
  member.macs = {memberMAC};
  member.ipv4 = {ipv4(memberIPv4)};
  member.ipv6 = {ipv6(memberIPv6)};
  // Has to come before planning, because the targets are chosen from the LAN prefixes this call
  // stores in the member.
  ASSERT_TRUE(findLANPrefixes(member));
  Result<ProbeTargets> targets =
      planProbeTargets(member, {*IPAddress::parse("206.223.115.1"), *IPAddress::parse("2001:504:0:b::1")});
  ASSERT_TRUE(targets) << targets.error().message;
  // Three targets come from the top of the member's /24, counting down from .254 since .255 is the
  // broadcast address. The other two lie outside the LAN, in ranges reserved for documentation.
  EXPECT_EQ(targets->ipv4,
            (std::vector<IPv4Address>{ipv4("206.223.115.254"), ipv4("206.223.115.253"), ipv4("206.223.115.252"),
                                      ipv4("192.0.2.77"), ipv4("198.51.100.77")}));
  ASSERT_EQ(targets->ipv6.size(), 5u);
  // The highest address of the /64, with all 64 host bits set.
  EXPECT_EQ(IPAddress::fromIPv6(targets->ipv6[0]).text(), "2001:504:0:b:ffff:ffff:ffff:ffff");

  const Bytes arpReply = arp(2, memberMAC, peerMAC, "206.223.115.254", "206.223.115.1", peerMAC);
  const Bytes outsideReply = arp(2, memberMAC, peerMAC, "192.0.2.77", "206.223.115.1", peerMAC);
  // The IPv6 source is the member's own address; only the target inside the advertisement gives
  // the false answer away.
  const Bytes ndReply = neighbourMessage(136, memberIPv6, "2001:504:0:b::1", peerMAC, "2001:db8::77");
  Result<Profile> strict = loadProfile("strict");
  ASSERT_TRUE(strict);

  PortChecker probed(*strict, member, *targets);
  for (const Bytes& frame : {arpReply, outsideReply, ndReply}) {
    // The value returned by add is the check that counted the frame, or nullopt if it passed them
    // all.
    EXPECT_EQ(probed.add(frame, {}), Check::ProxyARP);
  }
  // An honest answer for the member's own address must pass even while a probe is being judged.
  EXPECT_EQ(probed.add(arp(2, memberMAC, peerMAC, memberIPv4, "206.223.115.1", peerMAC), {}), std::nullopt);
  EXPECT_EQ(probed.results()[3].verdict, Verdict::Fail);

  // A fresh checker is needed because the first one already holds failures. With targets given and
  // no false answer seen, the check reports a pass rather than not-run.
  PortChecker quiet(*strict, member, *targets);
  quiet.add(arp(2, memberMAC, peerMAC, memberIPv4, "206.223.115.1", peerMAC), {});
  EXPECT_EQ(quiet.results()[3].verdict, Verdict::Pass);

  // Without the probe the same answer is still wrong, as an address that is
  // not the member's.
  PortChecker unprobed(*strict, member);
  EXPECT_EQ(unprobed.add(arpReply, {}), Check::ARPNDAddresses);
  EXPECT_EQ(unprobed.results()[3].verdict, Verdict::NotRun);
}

}  // namespace
}  // namespace ixsentry::quarantine
