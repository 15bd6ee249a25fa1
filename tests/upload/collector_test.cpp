#include "upload/collector.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/counters.h"
#include "pcap/pcap_writer.h"
#include "support/manual_clock.h"

namespace ixsentry {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

uint32_t loadLittleEndian32(const std::vector<uint8_t>& bytes, size_t at) {
  return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
         uint32_t{bytes[at + 3]} << 24;
}

struct PcapRecord {
  uint32_t seconds;
  uint32_t microseconds;
  std::vector<uint8_t> frame;
};

// Reads a pcap file as the collector writes it; fails the test on a file that
// does not start with the expected header or whose records do not add up.
std::vector<PcapRecord> readPcapFile(const std::vector<uint8_t>& file) {
  std::vector<uint8_t> header;
  writePcapFileHeader(header, pcapSnapLength, pcapLinkTypeEthernet);
  EXPECT_GE(file.size(), pcapFileHeaderSize);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), file.begin()));
  std::vector<PcapRecord> records;
  size_t at = pcapFileHeaderSize;
  while (at + pcapRecordHeaderSize <= file.size()) {
    uint32_t captured = loadLittleEndian32(file, at + 8);
    EXPECT_EQ(captured, loadLittleEndian32(file, at + 12));
    size_t frameStart = at + pcapRecordHeaderSize;
    if (frameStart + captured > file.size()) break;
    records.push_back({loadLittleEndian32(file, at), loadLittleEndian32(file, at + 4),
                       std::vector<uint8_t>(file.begin() + frameStart, file.begin() + frameStart + captured)});
    at = frameStart + captured;
  }
  EXPECT_EQ(at, file.size()) << "trailing bytes after the last whole record";
  return records;
}

BadPacket record(std::string mac, std::string label, std::vector<uint8_t> frame, int64_t pdbId = 0) {
  BadPacket bp;
  bp.SourceMAC = std::move(mac);
  bp.TypeOfBad = std::move(label);
  bp.FullPacket = SharedBytes::copyOf(frame);
  bp.TimeDetected = CaptureTime{1'000'000'000, 0, 0};  // far from the collector's clock
  bp.InterfacePDBixID = pdbId;
  return bp;
}

BadPacket unknownSample(int64_t pdbId, std::vector<uint8_t> frame = {0xde, 0xad}) {
  return record("02:00:00:00:00:01", "unknown", std::move(frame), pdbId);
}

class CollectorTest : public ::testing::Test {
 protected:
  CollectorTest() { clock.setWall(std::chrono::system_clock::time_point(seconds(1'700'000'000) + milliseconds(750))); }

  Collector& collector() {
    if (!collector_) {
      CollectorHooks hooks;
      hooks.clock = &clock;
      hooks.chooseReady = uniformChooser(7);
      hooks.startBadUpload = [this](std::vector<BadPacket> batch) {
        std::lock_guard<std::mutex> lock(uploadsMutex);
        badUploads.push_back(std::move(batch));
      };
      hooks.startUnknownUpload = [this](std::vector<uint8_t> batch) {
        std::lock_guard<std::mutex> lock(uploadsMutex);
        unknownUploads.push_back(std::move(batch));
      };
      collector_ = std::make_unique<Collector>(badpackets, unknownpackets, std::move(hooks));
    }
    return *collector_;
  }

  // Offers one unknown sample and lets the collector take it.
  void feedUnknown(BadPacket sample) {
    ASSERT_TRUE(unknownpackets.offer(std::move(sample)));
    ASSERT_EQ(collector().runTurn(), CollectorEvent::unknownSample);
  }

  testing::ManualClock clock;
  std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
  BadPacketQueue badpackets{knownBadQueueCapacity, hub};
  BadPacketQueue unknownpackets{unknownQueueCapacity, hub};
  std::mutex uploadsMutex;
  std::vector<std::vector<BadPacket>> badUploads;
  std::vector<std::vector<uint8_t>> unknownUploads;

 private:
  std::unique_ptr<Collector> collector_;
};

TEST_F(CollectorTest, UnknownBatchIsPostedAtTheThousandAndFirstSample) {
  collector();
  uint64_t countedBefore = totalUnknownBadPackets.load();
  for (int i = 0; i < 1000; ++i) feedUnknown(unknownSample(i + 1, {static_cast<uint8_t>(i), 0x01}));
  EXPECT_TRUE(unknownUploads.empty());
  EXPECT_EQ(collector().unknownSampleCount(), 1000);

  feedUnknown(unknownSample(1001, {0xff, 0x01}));
  ASSERT_EQ(unknownUploads.size(), 1u);
  std::vector<PcapRecord> records = readPcapFile(unknownUploads[0]);
  ASSERT_EQ(records.size(), 1001u);
  EXPECT_EQ(records[0].microseconds, 1u);
  EXPECT_EQ(records[999].frame, (std::vector<uint8_t>{231, 0x01}));  // 999 mod 256
  EXPECT_EQ(records[1000].microseconds, 1001u);
  EXPECT_EQ(totalUnknownBadPackets.load() - countedBefore, 1001u);

  // A new batch opens at once with its own header and nothing else.
  EXPECT_EQ(collector().unknownSampleCount(), 0);
  EXPECT_EQ(collector().unknownBatch().size(), pcapFileHeaderSize);
  feedUnknown(unknownSample(5));
  EXPECT_EQ(readPcapFile(collector().unknownBatch()).size(), 1u);
}

TEST(HorribleHack, ExchangeIdRidesInTheMicrosecondsOfTheCurrentSecond) {
  const auto now = std::chrono::system_clock::time_point(seconds(1'700'000'000) + milliseconds(750));
  struct Case {
    int64_t id;
    int64_t seconds;
    uint32_t microseconds;
  };
  const Case cases[] = {
      {1234, 1'700'000'000, 1234},         {0, 1'700'000'000, 0},
      {999'999, 1'700'000'000, 999'999},   {1'000'000, 1'700'000'001, 0},
      {2'500'000, 1'700'000'002, 500'000}, {-1, 1'699'999'999, 999'999},
  };
  for (const Case& c : cases) {
    SampleTimestamp stamp = horribleHack(now, c.id);
    EXPECT_EQ(stamp.seconds, c.seconds) << c.id;
    EXPECT_EQ(stamp.microseconds, c.microseconds) << c.id;
  }
}

TEST(HorribleHack, RepeatedLocalHourKeepsTheInstantItIsIn) {
  const char* previous = std::getenv("TZ");
  std::string saved = previous ? previous : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // 2026-10-25: 02:30 local happens twice, at 00:30 and 01:30 UTC.
  for (int64_t utc : {int64_t{1'792'888'200}, int64_t{1'792'891'800}}) {
    SampleTimestamp stamp = horribleHack(std::chrono::system_clock::time_point(seconds(utc)), 1234);
    EXPECT_EQ(stamp.seconds, utc);
    EXPECT_EQ(stamp.microseconds, 1234u);
  }
  if (previous) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(CollectorTest, SampleRecordCarriesIdAndTakingTimeNotCaptureTime) {
  feedUnknown(unknownSample(1234, {0xaa, 0xbb, 0xcc}));
  clock.advance(seconds(5));
  feedUnknown(unknownSample(1'000'000));

  const std::vector<uint8_t>& file = collector().unknownBatch();
  ASSERT_EQ(file.size(), pcapFileHeaderSize + 2 * pcapRecordHeaderSize + 3 + 2);
  const size_t first = pcapFileHeaderSize;
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + first + 4, file.begin() + first + 8),
            (std::vector<uint8_t>{0xd2, 0x04, 0x00, 0x00}));
  std::vector<PcapRecord> records = readPcapFile(file);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].seconds, 1'700'000'000u);
  EXPECT_EQ(records[0].frame, (std::vector<uint8_t>{0xaa, 0xbb, 0xcc}));
  EXPECT_EQ(records[1].seconds, 1'700'000'006u);  // taken 5 s later, plus the carried second
  EXPECT_EQ(records[1].microseconds, 0u);
}

TEST_F(CollectorTest, HourlyTickPostsWhateverGatheredAndNothingWhenEmpty) {
  collector();
  clock.advance(hours(1));
  // Both tickers are due; take both.
  std::map<CollectorEvent, int> handled;
  handled[collector().runTurn()]++;
  handled[collector().runTurn()]++;
  EXPECT_EQ(handled[CollectorEvent::forceUploadUnknownsTick], 1);
  EXPECT_TRUE(unknownUploads.empty());
  EXPECT_EQ(collector().unknownBatch().size(), pcapFileHeaderSize);

  feedUnknown(unknownSample(10));
  feedUnknown(unknownSample(20));
  clock.advance(hours(1));
  collector().runTurn();
  collector().runTurn();
  ASSERT_EQ(unknownUploads.size(), 1u);
  std::vector<PcapRecord> records = readPcapFile(unknownUploads[0]);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].microseconds, 20u);
  EXPECT_EQ(collector().unknownSampleCount(), 0);
}

TEST_F(CollectorTest, MinuteTickPostsKnownBadBatchInArrivalOrderAndNothingWhenEmpty) {
  collector();
  clock.advance(seconds(60));
  EXPECT_EQ(collector().runTurn(), CollectorEvent::submissionTick);
  EXPECT_TRUE(badUploads.empty());

  // Records of two interfaces, interleaved.
  badpackets.put(record("02:00:00:00:00:0a", "ospf", {1}));
  badpackets.put(record("02:00:00:00:00:0b", "stp", {2}));
  badpackets.put(record("02:00:00:00:00:0a", "lldp", {3}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(collector().runTurn(), CollectorEvent::knownBadRecord);
  EXPECT_TRUE(badUploads.empty());

  clock.advance(seconds(60));
  EXPECT_EQ(collector().runTurn(), CollectorEvent::submissionTick);
  ASSERT_EQ(badUploads.size(), 1u);
  ASSERT_EQ(badUploads[0].size(), 3u);
  EXPECT_EQ(badUploads[0][0].TypeOfBad, "ospf");
  EXPECT_EQ(badUploads[0][1].TypeOfBad, "stp");
  EXPECT_EQ(badUploads[0][2].TypeOfBad, "lldp");
  EXPECT_EQ(collector().bufferedBadRecords(), 0u);

  clock.advance(seconds(60));
  EXPECT_EQ(collector().runTurn(), CollectorEvent::submissionTick);
  EXPECT_EQ(badUploads.size(), 1u);
}

TEST_F(CollectorTest, RecordsOfConcurrentProducersAllArriveInEachProducersOrder) {
  collector();
  constexpr int producers = 4;
  constexpr int perProducer = 200;
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([this, p] {
      for (int i = 0; i < perProducer; ++i) {
        badpackets.put(record("02:00:00:00:00:0" + std::to_string(p), std::to_string(i), {static_cast<uint8_t>(p)}));
      }
    });
  }
  // The queue holds 10, so the producers block and the collector has to wait
  // for them between turns.
  for (int turn = 0; turn < producers * perProducer; ++turn) {
    ASSERT_EQ(collector().runTurn(), CollectorEvent::knownBadRecord);
  }
  for (std::thread& t : threads) t.join();

  clock.advance(seconds(60));
  ASSERT_EQ(collector().runTurn(), CollectorEvent::submissionTick);
  ASSERT_EQ(badUploads.size(), 1u);
  std::vector<int> nextOf(producers, 0);
  for (const BadPacket& bp : badUploads[0]) {
    int p = bp.FullPacket.data()[0];
    EXPECT_EQ(bp.TypeOfBad, std::to_string(nextOf[p])) << "producer " << p;
    ++nextOf[p];
  }
  EXPECT_EQ(nextOf, std::vector<int>(producers, perProducer));
}

TEST_F(CollectorTest, TickThatFallsDueWhileWaitingEndsTheWait) {
  collector();
  std::thread turn([this] { EXPECT_EQ(collector().runTurn(), CollectorEvent::submissionTick); });
  // The collector waits on the hub until the next tick; moving the clock and
  // waking the hub makes it look again.
  std::this_thread::sleep_for(milliseconds(20));
  clock.advance(seconds(60));
  hub->wake();
  turn.join();
}

TEST_F(CollectorTest, ReadySourcesAreChosenWithoutPriority) {
  collector();
  std::map<CollectorEvent, int> handled;
  constexpr int turns = 4000;
  for (int i = 0; i < turns; ++i) {
    // Keep all four sources ready on every turn.
    if (badpackets.size() == 0) badpackets.put(record("02:00:00:00:00:0a", "ospf", {1}));
    if (unknownpackets.size() == 0) {
      ASSERT_TRUE(unknownpackets.offer(unknownSample(1)));
    }
    clock.advance(hours(1));
    handled[collector().runTurn()]++;
  }
  for (CollectorEvent event : {CollectorEvent::submissionTick, CollectorEvent::knownBadRecord,
                               CollectorEvent::unknownSample, CollectorEvent::forceUploadUnknownsTick}) {
    EXPECT_GT(handled[event], turns / 4 * 8 / 10) << static_cast<int>(event);
    EXPECT_LT(handled[event], turns / 4 * 12 / 10) << static_cast<int>(event);
  }
}

TEST_F(CollectorTest, QueuesOnSeparateHubsAreRefused) {
  BadPacketQueue lonely{unknownQueueCapacity};
  CollectorHooks hooks;
  hooks.clock = &clock;
  EXPECT_THROW(Collector(badpackets, lonely, hooks), std::invalid_argument);
}

}  // namespace
}  // namespace ixsentry
