// The two upload forms as the receiver reads them: everything the daemon
// writes is taken back unchanged, everything else is refused whole.
#include "exchanges/exchange_table.h"
#include "receiver/ingest/batch_parser.h"

#include <gtest/gtest.h>

#include "exchanges/exchange_table.h"
#include "receiver/receiver_test_support.h"

namespace ixsentry::receiver {
namespace {

using testing::daemonJSON;
using testing::daemonPcap;
using testing::daemonRecord;
using testing::Bytes;
using testing::frameFrom;

int64_t exchangeOf(const char* address) { return isIXPRange(*IPAddress::parse(address)); }

TEST(KnownBadBatch, ReadsBackEverythingTheDaemonWrote) {
  ASSERT_NE(exchangeOf("206.223.115.10"), noExchangeLAN) << "the embedded table should hold this exchange LAN";
  std::vector<BadPacket> batch = {
      daemonRecord("OSPF", "00:11:22:33:44:55", 1614600005, 120000),
      // No addresses: no exchange. Several: the last on an exchange LAN decides.
      daemonRecord("STP", "02:00:00:00:00:01", 1614600006, 0, {}),
      daemonRecord("NetBIOS & <co>", "0a:0b:0c:0d:0e:0f", 4294967295, 999999999,
                   {"206.223.115.10/24", "2001:db8::10/64", "10.0.0.1/8"}),
  };
  std::vector<ReceivedFrame> frames;
  BatchRejection rejection;
  ASSERT_TRUE(parseKnownBadBatch(daemonJSON(batch), frames, rejection)) << rejection.reason;
  ASSERT_EQ(frames.size(), 3u);
  for (size_t i = 0; i < batch.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].sourceMAC, batch[i].SourceMAC);
    EXPECT_EQ(frames[i].label, batch[i].TypeOfBad);
    EXPECT_EQ(frames[i].frame, std::vector<uint8_t>(batch[i].FullPacket.span().begin(), batch[i].FullPacket.span().end()));
    EXPECT_EQ(frames[i].captured, batch[i].TimeDetected);
    EXPECT_EQ(frames[i].interfaceAddresses, *batch[i].InterfaceAddresses);
  }
  EXPECT_EQ(frames[0].exchangeId, exchangeOf("206.223.115.10"));
  EXPECT_EQ(frames[1].exchangeId, 0);
  EXPECT_EQ(frames[2].exchangeId, exchangeOf("206.223.115.10"));
}

TEST(KnownBadBatch, LastAddressOnAnExchangeDecidesAsInACaptureSession) {
  EXPECT_EQ(exchangeOfAddresses({"206.223.115.10/24", "192.0.2.1/24"}), exchangeOf("206.223.115.10"));
  EXPECT_EQ(exchangeOfAddresses({"2001:504:0:4::10/64", "206.223.115.10/24"}), exchangeOf("206.223.115.10"));
  EXPECT_EQ(exchangeOfAddresses({"206.223.115.10/24", "2001:504:0:4::10/64"}), exchangeOf("2001:504:0:4::10"));
  EXPECT_EQ(exchangeOfAddresses({"192.0.2.1/24"}), 0);
}

TEST(KnownBadBatch, EmptyAndAbsentBatchesAndJSONWhiteSpaceAreAccepted) {
  const std::string record = daemonJSON({daemonRecord("OSPF", "00:11:22:33:44:55", 1614600005)});
  const std::string spaced = "[ " + record.substr(1, record.size() - 2) + " ]\n";
  for (const auto& [body, count] : std::vector<std::pair<std::string, size_t>>{
           {"[]", 0}, {"null", 0}, {" [ ] ", 0}, {spaced, 1}}) {
    std::vector<ReceivedFrame> frames;
    BatchRejection rejection;
    EXPECT_TRUE(parseKnownBadBatch(body, frames, rejection)) << body << ": " << rejection.reason;
    EXPECT_EQ(frames.size(), count) << body;
  }
}

// One valid record with one member's value replaced.
std::string recordWith(const std::string& member, const std::string& value) {
  std::string body = daemonJSON({daemonRecord("OSPF", "00:11:22:33:44:55", 1614600005)});
  const std::string key = "\"" + member + "\":";
  size_t start = body.find(key) + key.size();
  size_t end = start;
  int depth = 0;
  bool inString = false;
  for (; end < body.size(); ++end) {
    const char c = body[end];
    if (inString) {
      if (c == '\\') ++end;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[') ++depth;
    else if (c == ']' && depth > 0) --depth;
    else if ((c == ',' || c == '}' || c == ']') && depth == 0) break;
  }
  return body.substr(0, start) + value + body.substr(end);
}

TEST(KnownBadBatch, RefusesEverythingTheDaemonCouldNotHaveWritten) {
  const std::string good = daemonJSON({daemonRecord("OSPF", "00:11:22:33:44:55", 1614600005)});
  // The frame's base64 text with its quotation marks; 64 bytes end in "==".
  const size_t frameStart = good.find("\"FullPacket\":") + 13;
  const std::string frame64 = good.substr(frameStart, good.find('"', frameStart + 1) + 1 - frameStart);
  ASSERT_EQ(frame64.substr(frame64.size() - 3), "==\"") << frame64;
  struct Case {
    const char* what;
    std::string body;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"empty body", "", "malformed"},
      {"object instead of array", "{}", "malformed"},
      {"text after the batch", good + "x", "malformed"},
      {"two batches", good + good, "malformed"},
      {"trailing comma", good.substr(0, good.size() - 1) + ",]", "malformed"},
      {"array of numbers", "[1]", "malformed"},
      {"unknown member", good.substr(0, good.size() - 2) + ",\"Extra\":1}]", "invalid-record"},
      {"duplicate member", good.substr(0, good.size() - 2) + ",\"InterfacePDBixID\":0}]", "invalid-record"},
      {"missing member", "[{\"SourceMAC\":\"00:11:22:33:44:55\"}]", "invalid-record"},
      {"MAC as number", recordWith("SourceMAC", "1"), "invalid-record"},
      {"upper-case MAC", recordWith("SourceMAC", "\"00:11:22:33:44:AA\""), "invalid-record"},
      {"MAC other than the frame's", recordWith("SourceMAC", "\"00:11:22:33:44:56\""), "invalid-record"},
      {"short MAC", recordWith("SourceMAC", "\"00:11:22:33:44\""), "invalid-record"},
      {"label null", recordWith("TypeOfBad", "null"), "invalid-record"},
      {"empty label", recordWith("TypeOfBad", "\"\""), "invalid-record"},
      {"unknown label in a known-bad batch", recordWith("TypeOfBad", "\"unknown\""), "invalid-record"},
      {"label with a control character", recordWith("TypeOfBad", "\"OS\\nPF\""), "invalid-record"},
      {"label with a lone surrogate", recordWith("TypeOfBad", "\"\\ud800\""), "malformed"},
      {"label with a blank inside a surrogate pair", recordWith("TypeOfBad", "\"\\ud83d \\ude00\""), "malformed"},
      {"label with a bad escape", recordWith("TypeOfBad", "\"\\x41\""), "malformed"},
      {"frame null", recordWith("FullPacket", "null"), "invalid-record"},
      {"frame as array", recordWith("FullPacket", "[1,2]"), "invalid-record"},
      {"frame not base64", recordWith("FullPacket", "\"****\""), "invalid-record"},
      {"frame base64 unpadded", recordWith("FullPacket", frame64.substr(0, frame64.size() - 3) + "\""), "invalid-record"},
      {"frame base64 with a line break", recordWith("FullPacket", frame64.substr(0, 20) + "\\n" + frame64.substr(20)), "invalid-record"},
      {"frame base64 with stray bits", recordWith("FullPacket", frame64.substr(0, frame64.size() - 4) + "r==\""), "invalid-record"},
      {"frame shorter than an Ethernet header", recordWith("FullPacket", "\"AQBeAAAFABEiM0RVCA==\""), "invalid-record"},
      {"time as number", recordWith("TimeDetected", "1614600005"), "invalid-record"},
      {"time without zone", recordWith("TimeDetected", "\"2021-03-01T12:00:05\""), "invalid-record"},
      {"time with trailing fraction zeros", recordWith("TimeDetected", "\"2021-03-01T12:00:05.500Z\""), "invalid-record"},
      {"time with +00:00 for UTC", recordWith("TimeDetected", "\"2021-03-01T12:00:05+00:00\""), "invalid-record"},
      {"time on 30 February", recordWith("TimeDetected", "\"2021-02-30T12:00:05Z\""), "invalid-record"},
      {"time at hour 24", recordWith("TimeDetected", "\"2021-03-01T24:00:00Z\""), "invalid-record"},
      {"time with ten fraction digits", recordWith("TimeDetected", "\"2021-03-01T12:00:05.1234567891Z\""), "invalid-record"},
      {"addresses as string", recordWith("InterfaceAddresses", "\"206.223.115.10/24\""), "invalid-record"},
      {"address without length", recordWith("InterfaceAddresses", "[\"206.223.115.10\"]"), "invalid-record"},
      {"address as number", recordWith("InterfaceAddresses", "[1]"), "invalid-record"},
      {"addresses without a comma", recordWith("InterfaceAddresses", "[\"206.223.115.10/24\" \"10.0.0.1/8\"]"), "malformed"},
      {"exchange id as string", recordWith("InterfacePDBixID", "\"0\""), "invalid-record"},
      {"exchange id with fraction", recordWith("InterfacePDBixID", "0.0"), "invalid-record"},
      {"exchange id with exponent", recordWith("InterfacePDBixID", "0e0"), "invalid-record"},
      {"exchange id beyond 64 bits", recordWith("InterfacePDBixID", "99999999999999999999"), "invalid-record"},
      {"exchange id not 0 in a known-bad record", recordWith("InterfacePDBixID", "5"), "invalid-record"},
      {"exchange id with leading zero", recordWith("InterfacePDBixID", "00"), "invalid-record"},
  };
  for (const Case& c : cases) {
    std::vector<ReceivedFrame> frames;
    BatchRejection rejection;
    EXPECT_FALSE(parseKnownBadBatch(c.body, frames, rejection)) << c.what << ": " << c.body;
    EXPECT_EQ(rejection.code, c.code) << c.what << ": " << rejection.reason;
    EXPECT_EQ(rejection.reason.find('\n'), std::string::npos) << c.what;
    EXPECT_TRUE(frames.empty()) << c.what;
  }
}

TEST(KnownBadBatch, EveryTruncationOfADaemonBatchIsRefused) {
  const std::string body = daemonJSON({daemonRecord("OSPF", "00:11:22:33:44:55", 1614600005, 120000),
                                       daemonRecord("STP", "02:00:00:00:00:01", 1614600006, 0, {})});
  for (size_t length = 0; length < body.size(); ++length) {
    std::vector<ReceivedFrame> frames;
    BatchRejection rejection;
    EXPECT_FALSE(parseKnownBadBatch(body.substr(0, length), frames, rejection)) << "cut at " << length;
    EXPECT_TRUE(frames.empty());
  }
}

TEST(RFC3339, DaemonNotationIsReadAndNormalisedToUTC) {
  struct Case {
    const char* text;
    int64_t seconds;
    uint32_t nanoseconds;
  };
  for (const Case& c : std::vector<Case>{
           {"1970-01-01T00:00:00Z", 0, 0},
           {"2021-03-01T12:00:05.00012Z", 1614600005, 120000},
           {"2021-03-01T12:00:05.1Z", 1614600005, 100000000},
           {"2021-03-01T12:00:05.000000001Z", 1614600005, 1},
           {"2024-02-29T23:59:59Z", 1709251199, 0},
           {"2021-03-01T13:30:05+01:30", 1614600005, 0},
           {"2106-02-07T06:28:15Z", 4294967295, 0},
       }) {
    std::optional<CaptureTime> when = parseRFC3339(c.text);
    ASSERT_TRUE(when) << c.text;
    EXPECT_EQ(when->unixSeconds, c.seconds) << c.text;
    EXPECT_EQ(when->nanoseconds, c.nanoseconds) << c.text;
    EXPECT_EQ(when->utcOffsetSeconds, 0) << c.text;
  }
  for (const char* bad : {"2021-03-01t12:00:05Z", "2021-03-01T12:00:05z", "2021-3-01T12:00:05Z",
                          "2023-02-29T00:00:00Z", "2021-03-01T12:60:05Z", "2021-03-01T12:00:60Z",
                          "2021-03-01T12:00:05.Z", "2021-03-01T12:00:05+24:00", "2021-03-01T12:00:05+0100",
                          "2021-03-01 12:00:05Z", " 2021-03-01T12:00:05Z", "2021-03-01T12:00:05ZZ"}) {
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  }
}

TEST(Base64, OnlyCanonicalPaddedTextDecodes) {
  EXPECT_EQ(decodeBase64(""), std::vector<uint8_t>{});
  EXPECT_EQ(decodeBase64("AQ=="), std::vector<uint8_t>{1});
  EXPECT_EQ(decodeBase64("AQI="), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(decodeBase64("+/+/"), (std::vector<uint8_t>{0xfb, 0xff, 0xbf}));
  for (const char* bad : {"AQ", "AQ=", "AR==", "AQJ=", "A===", "====", "AQ==AQ==", "-_-_", "AQ I", "AQ==\n"}) {
    EXPECT_FALSE(decodeBase64(bad)) << bad;
  }
}

TEST(UnknownPcap, ExchangeComesFromTheMicrosecondsOfEachSample) {
  const auto now = std::chrono::system_clock::from_time_t(1700000000);
  const Bytes shortest = ixsentry::testing::ethernetFrame(ixsentry::testing::mac("ff:ff:ff:ff:ff:ff"),
                                                          ixsentry::testing::mac("0a:0b:0c:0d:0e:0f"), 0x88cc, {});
  const std::string body = daemonPcap({{frameFrom("00:11:22:33:44:55"), 1234},
                                       {frameFrom("02:00:00:00:00:01", 1500), 0},
                                       {shortest, 999999}},
                                      now);
  std::vector<ReceivedFrame> frames;
  BatchRejection rejection;
  ASSERT_TRUE(parseUnknownPcap(body, frames, rejection)) << rejection.reason;
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].exchangeId, 1234);
  EXPECT_EQ(frames[1].exchangeId, 0);
  EXPECT_EQ(frames[2].exchangeId, 999999);
  EXPECT_EQ(frames[0].sourceMAC, "00:11:22:33:44:55");
  EXPECT_EQ(frames[1].frame, frameFrom("02:00:00:00:00:01", 1500));
  EXPECT_EQ(frames[2].frame, shortest);
  for (const ReceivedFrame& frame : frames) {
    EXPECT_EQ(frame.label, "unknown");
    EXPECT_EQ(frame.captured, (CaptureTime{1700000000, 0, 0}));
    EXPECT_TRUE(frame.interfaceAddresses.empty());
  }
}

TEST(UnknownPcap, RefusesFilesTheCollectorDoesNotWrite) {
  const std::string good = daemonPcap({{frameFrom("00:11:22:33:44:55"), 1234}, {frameFrom("00:11:22:33:44:56"), 5}});
  auto patched = [&](size_t at, std::vector<uint8_t> bytes) {
    std::string body = good;
    for (size_t i = 0; i < bytes.size(); ++i) body[at + i] = static_cast<char>(bytes[i]);
    return body;
  };
  struct Case {
    const char* what;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"empty body", ""},
      {"JSON instead of pcap", "[]"},
      {"cut inside the file header", good.substr(0, 20)},
      {"cut inside a record header", good.substr(0, 24 + 16 + 64 + 8)},
      {"cut inside a frame", good.substr(0, good.size() - 1)},
      {"nanosecond timestamps", patched(0, {0x4d, 0x3c, 0xb2, 0xa1})},
      {"gzip compressed", patched(0, {0x1f, 0x8b})},
      {"version 2.3", patched(6, {3, 0})},
      {"link type other than Ethernet", patched(20, {105, 0, 0, 0})},
      {"record beyond the snap length", patched(16, {10, 0, 0, 0})},
      {"record shorter than an Ethernet header", patched(24 + 8, {13, 0, 0, 0, 13, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    std::vector<ReceivedFrame> frames;
    BatchRejection rejection;
    EXPECT_FALSE(parseUnknownPcap(c.body, frames, rejection)) << c.what;
    EXPECT_EQ(rejection.code, "bad-pcap") << c.what << ": " << rejection.reason;
    EXPECT_TRUE(frames.empty()) << c.what;
  }
  std::vector<ReceivedFrame> frames;
  BatchRejection rejection;
  EXPECT_TRUE(parseUnknownPcap(good.substr(0, 24), frames, rejection)) << "a file header alone is an empty batch";
  EXPECT_TRUE(frames.empty());
}

}  // namespace
}  // namespace ixsentry::receiver
