// The compact form a minute's known-bad records wait in: what goes in comes
// out as the same JSON, byte for byte, and what it cannot hold is refused.
#include "upload/report_batch.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "decoder/mac_text.h"
#include "wire/json_form.h"

namespace ixsentry {
namespace {

SharedAddressList addressList(std::vector<std::string> addresses) {
  return std::make_shared<const std::vector<std::string>>(std::move(addresses));
}

BadPacket record(std::string_view mac, std::string_view label, std::vector<uint8_t> frame, CaptureTime time,
                 SharedAddressList addresses) {
  BadPacket bp;
  bp.SourceMAC = parseOwnMACText(mac).value();
  bp.TypeOfBad = labelOf(label).value();
  bp.FullPacket = SharedBytes::copyOf(frame);
  bp.TimeDetected = time;
  bp.InterfaceAddresses = std::move(addresses);
  return bp;
}

// Records as the daemon builds them, with the shapes the JSON form tells
// apart: absent and empty frames, absent and empty address lists, two
// sessions' lists (one a copy with equal contents), nanoseconds, a long label.
std::vector<BadPacket> variedRecords() {
  const SharedAddressList first = addressList({"192.0.2.10/24", "2001:db8::10/64"});
  const SharedAddressList second = addressList({"198.51.100.7/24"});
  std::vector<BadPacket> records{
      record("02:00:5e:00:53:01", "OSPF", {0x01, 0x80, 0xc2, 0, 0, 0}, {1'700'000'000, 5, 0}, first),
      record("ff:ee:dd:cc:bb:aa", "MikroTik MAC-Telnet", {}, {1'700'000'001, 999'999'999, 0}, second),
      record("00:00:00:00:00:00", "CDP", std::vector<uint8_t>(1514, 0xab), {0, 0, 0}, nullptr),
      record("02:00:5e:00:53:01", "OSPF", {0x42}, {4'000'000'000, 123'456'789, 0}, addressList({})),
      record("02:00:5e:00:53:02", "LLDP", {0x42, 0x43}, {1'700'000'002, 0, 0},
             addressList({"192.0.2.10/24", "2001:db8::10/64"})),
  };
  records[1].FullPacket = SharedBytes();  // absent, not empty
  return records;
}

std::string marshalled(const std::vector<BadPacket>& records) {
  std::string json;
  EXPECT_TRUE(marshalBadPackets(&records, json).has_value());
  return json;
}

TEST(ReportBatch, WritesTheSameJSONAsTheRecordsItWasGiven) {
  const std::vector<BadPacket> records = variedRecords();
  ReportBatch batch;
  for (const BadPacket& bp : records) ASSERT_TRUE(batch.append(bp).has_value());
  ASSERT_EQ(batch.size(), records.size());

  std::vector<std::string> bodies;
  ASSERT_TRUE(batch
                  .writeJSONBodies(1 << 20,
                                   [&](std::string_view body, size_t count) {
                                     EXPECT_EQ(count, records.size());
                                     bodies.emplace_back(body);
                                     return true;
                                   })
                  .has_value());
  EXPECT_EQ(bodies, std::vector<std::string>{marshalled(records)});
  // Read back as records, they write the same again.
  EXPECT_EQ(marshalled(batch.toBadPackets()), marshalled(records));
}

TEST(ReportBatch, SplitsIntoBodiesOfWholeRecordsWithinTheBound) {
  const std::vector<BadPacket> records = variedRecords();
  ReportBatch batch;
  for (const BadPacket& bp : records) ASSERT_TRUE(batch.append(bp).has_value());
  // The 1514-byte frame alone is over the bound and goes in a body of its own.
  const size_t bound = 700;
  std::vector<std::string> bodies;
  size_t total = 0;
  ASSERT_TRUE(batch
                  .writeJSONBodies(bound,
                                   [&](std::string_view body, size_t count) {
                                     bodies.emplace_back(body);
                                     total += count;
                                     return true;
                                   })
                  .has_value());
  EXPECT_EQ(total, records.size());
  std::string joined;
  for (const std::string& body : bodies) {
    ASSERT_GE(body.size(), 2u);
    EXPECT_TRUE(body.size() <= bound || body.find("\"CDP\"") != std::string::npos) << body.size();
    // Appended piece by piece: a text + a temporary draws GCC 12's false
    // -Wrestrict report in optimised builds.
    if (!joined.empty()) joined += ',';
    joined.append(body, 1, body.size() - 2);
  }
  EXPECT_GT(bodies.size(), 2u);
  EXPECT_EQ("[" + joined + "]", marshalled(records));

  // Stopping after the first body writes no more.
  size_t calls = 0;
  ASSERT_TRUE(batch.writeJSONBodies(bound, [&](std::string_view, size_t) { return ++calls < 1; }).has_value());
  EXPECT_EQ(calls, 1u);
}

TEST(ReportBatch, RefusesWhatItsCompactFormCannotHoldAndKeepsTheRest) {
  const SharedAddressList addresses = addressList({"192.0.2.10/24"});
  auto valid = [&] { return record("02:00:5e:00:53:01", "OSPF", {1}, {1'700'000'000, 0, 0}, addresses); };
  struct Case {
    const char* name;
    std::function<void(BadPacket&)> spoil;
  };
  const Case cases[] = {
      {"label outside the table", [](BadPacket& bp) { bp.TypeOfBad = static_cast<Label>(labelCount); }},
      {"zone offset", [](BadPacket& bp) { bp.TimeDetected.utcOffsetSeconds = 3600; }},
      {"before 1970", [](BadPacket& bp) { bp.TimeDetected.unixSeconds = -1; }},
      {"year 10000", [](BadPacket& bp) { bp.TimeDetected.unixSeconds = 253'402'300'800; }},
      {"exchange id", [](BadPacket& bp) { bp.InterfacePDBixID = 3814; }},
  };
  ReportBatch batch;
  ASSERT_TRUE(batch.append(valid()).has_value());
  for (const Case& c : cases) {
    BadPacket bp = valid();
    c.spoil(bp);
    EXPECT_FALSE(batch.append(bp).has_value()) << c.name;
  }
  EXPECT_EQ(batch.size(), 1u);
  EXPECT_EQ(marshalled(batch.toBadPackets()), marshalled({valid()}));
}

}  // namespace
}  // namespace ixsentry
