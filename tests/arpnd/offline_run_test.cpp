// ixsentry-arpnd --read, the program as built: a small capture judged
// against a small member export, its findings printed one JSON object a line
// and its exit status saying whether there were any.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "arpnd/arpnd_frames.h"
#include "pcap/pcap_writer.h"
#include "support/frame_builder.h"
#include "support/temp_directory.h"

namespace ixsentry::arpnd {
namespace {

using namespace ixsentry::testing::arpnd;
using ixsentry::testing::hexBytes;

// Each member covers one case. Alpha lists one MAC for both its IPv4 and IPv6 address, Beta gives
// an address with no MAC, and Gamma's MAC lets a claim by another sender be told as foreign. The
// frames below write these addresses in hex, so c0000201 is 192.0.2.1.
constexpr const char* exportText = R"({"member_list": [
  {"asnum": 64500, "name": "Alpha", "member_type": "peering", "connection_list": [{"vlan_list": [
    {"ipv4": {"address": "192.0.2.1", "mac_addresses": ["02:00:00:00:00:01"]},
     "ipv6": {"address": "2001:db8::1", "mac_addresses": ["02:00:00:00:00:01"]}}]}]},
  {"asnum": 64501, "name": "Beta", "member_type": "peering", "connection_list": [{"vlan_list": [
    {"ipv4": {"address": "192.0.2.2"}}]}]},
  {"asnum": 64502, "name": "Gamma", "member_type": "peering", "connection_list": [{"vlan_list": [
    {"ipv4": {"address": "192.0.2.3", "mac_addresses": ["02:00:00:00:00:03"]}}]}]}
]})";

// Bare hex digits, as the frame builders take them; findings print it as 02:00:00:00:00:99. No
// member in the export lists it.
const std::string rogue = "020000000099";

struct ProgramRun {
  // Stays -1 unless the command exited normally, so a run killed by a signal cannot pass for exit
  // status 0, 1 or 3.
  int status = -1;
  std::string out;
};

// Writes the frames and the export to a temporary directory, runs the program through the shell
// and collects its standard output. `extra` goes into the command unquoted, so one string may
// carry an option and its value, as "--arp-storm 5" does.
ProgramRun runRead(const std::vector<std::string>& frames, const std::string& extra = "") {
  test_support::TempDirectory directory("ixsentry-arpnd");
  std::vector<uint8_t> file;
  writePcapFileHeader(file, pcapSnapLength, pcapLinkTypeEthernet);
  // Frames are stamped one second apart from a multiple of 60, so six frames cover seconds 0 to 5
  // of a single minute.
  uint32_t second = 1'765'855'620;
  for (const std::string& hex : frames) {
    const std::vector<uint8_t> frame = hexBytes(hex);
    const auto size = static_cast<uint32_t>(frame.size());
    // The size is given twice, as captured and as original length, so no frame counts as cut
    // short.
    writePcapRecord(file, {second++, 0, size, size}, frame);
  }
  const std::string capture = directory.path() + "/lan.pcap";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the program opens it. The export below relies on the same.
  std::ofstream(capture, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  std::ofstream(directory.path() + "/export.json") << exportText;
  const std::string output = directory.path() + "/findings";
  const std::string command = std::string(IXSENTRY_BINARY_DIR) + "/src/arpnd/ixsentry-arpnd --read " + capture +
                              " --ixf " + directory.path() + "/export.json --lan-prefix 192.0.2.0/24" +
                              " --lan-prefix 2001:db8::/64 " + extra + " >" + output;
  ProgramRun run;
  const int status = std::system(command.c_str());
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ostringstream text;
  // With an empty findings file this inserts nothing and sets the fail bit on `text`; str() still
  // returns "", which the clean run expects.
  text << std::ifstream(output).rdbuf();
  run.out = text.str();
  return run;
}

// Alpha asks for Gamma and announces itself: nothing to find.
const std::vector<std::string> cleanFrames = {
    ethernet(broadcast, macA, "0806") + arp(1, macA, "c0000201", "000000000000", "c0000203"),
    ethernet(broadcast, macA, "8100 0064 0806") + arp(1, macA, "c0000201", "000000000000", "c0000201"),
    ethernet("333300000001", macA, "86dd") + ipv6("0020", host1, allNodes) + "8800 0000 20000000 " + host1 +
        targetLinkLayer(macA),
};

TEST(OfflineRunTest, ACleanCaptureFindsNothingAndExitsZero) {
  const ProgramRun run = runRead(cleanFrames);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
}

TEST(OfflineRunTest, ForeignClaimsArePrintedAndExitThree) {
  std::vector<std::string> frames = cleanFrames;
  // A stranger announces Gamma's address, and advertises Alpha's IPv6 one.
  frames.push_back(ethernet(broadcast, rogue, "0806") + arp(2, rogue, "c0000203", broadcast, "c0000203"));
  // The payload length 0020 is 32 bytes: 8 of ICMPv6 header and flags, 16 of target address and 8
  // of link-layer option. Type 0x88 is a neighbour advertisement.
  frames.push_back(ethernet("333300000001", rogue, "86dd") + ipv6("0020", host1, allNodes) + "8800 0000 20000000 " +
                   host1 + targetLinkLayer(rogue));
  const ProgramRun run = runRead(frames);
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.out.find(R"({"label":"Foreign ARP address","mac":"02:00:00:00:00:99","address":"192.0.2.3",)"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(R"({"label":"Foreign ND address","mac":"02:00:00:00:00:99","address":"2001:db8::1",)"),
            std::string::npos)
      << run.out;
  // Exactly two lines, so the clean frames ahead of the rogue ones added no finding of their own.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 2) << run.out;
}

// Two routers announce Beta's address, which the export lists without a
// MAC: one shared address, and a line for each MAC sharing it.
TEST(OfflineRunTest, ADuplicateAddressIsALineForEachMACSharingIt) {
  std::vector<std::string> frames = cleanFrames;
  // Sender and target address are both c0000202, which makes each request an announcement of
  // 192.0.2.2.
  for (const std::string mac : {"020000000002", "020000000022"}) {
    frames.push_back(ethernet(broadcast, mac, "0806") + arp(1, mac, "c0000202", "000000000000", "c0000202"));
  }
  const ProgramRun run = runRead(frames);
  EXPECT_EQ(run.status, 3);
  // Each line names the other MAC and not its own. The two searches are independent, so the order
  // of the lines does not matter.
  EXPECT_NE(run.out.find(R"({"label":"Duplicate address","mac":"02:00:00:00:00:02","address":"192.0.2.2",)"
                         R"("member_asn":64501,"other_macs":["02:00:00:00:00:22"])"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(R"({"label":"Duplicate address","mac":"02:00:00:00:00:22","address":"192.0.2.2",)"
                         R"("member_asn":64501,"other_macs":["02:00:00:00:00:02"])"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 2) << run.out;
}

TEST(OfflineRunTest, AStormPastTheGivenThresholdIsAFinding) {
  std::vector<std::string> frames;
  // Alpha's own valid request, repeated, so only the number of frames can give a finding.
  for (int i = 0; i < 6; ++i) frames.push_back(cleanFrames[0]);
  // The same six frames stay under a threshold of 10 and pass one of 5, so the option alone
  // decides the outcome.
  EXPECT_EQ(runRead(frames, "--arp-storm 10").status, 0);
  const ProgramRun run = runRead(frames, "--arp-storm 5");
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.out.find(R"({"label":"ARP storm","mac":"02:00:00:00:00:01","address":null,"member_asn":64500,)"),
            std::string::npos)
      << run.out;
}

TEST(OfflineRunTest, AnUnreadableCaptureIsAFailure) {
  test_support::TempDirectory directory("ixsentry-arpnd");
  // Set up by hand because runRead always writes a well-formed capture.
  std::ofstream(directory.path() + "/export.json") << exportText;
  std::ofstream(directory.path() + "/bad.pcap") << "not a capture";
  const std::string command = std::string(IXSENTRY_BINARY_DIR) + "/src/arpnd/ixsentry-arpnd --read " +
                              directory.path() + "/bad.pcap --ixf " + directory.path() + "/export.json 2>/dev/null";
  const int status = std::system(command.c_str());
  // Status 1 keeps a failed run apart from both a clean one (0) and one with findings (3).
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace ixsentry::arpnd
