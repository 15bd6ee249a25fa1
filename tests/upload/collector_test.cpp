#include "upload/collector.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/counters.h"
#include "decoder/mac_text.h"
#include "pcap/pcap_writer.h"
#include "support/log_capture.h"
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

BadPacket record(std::string_view mac, std::string_view label, std::vector<uint8_t> frame, int64_t pdbId = 0) {
  BadPacket bp;
  bp.SourceMAC = parseOwnMACText(mac).value();
  bp.TypeOfBad = labelOf(label).value();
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
      hooks.reports = &reports;
      hooks.pcaps = &pcaps;
      hooks.limits = limits;
      collector_ = Collector::create(badpackets, unknownpackets, std::move(hooks)).value();
    }
    return *collector_;
  }

  // Puts one known-bad record and lets the collector take it.
  void feedKnownBad(BadPacket bp) {
    badpackets.put(std::move(bp));
    ASSERT_EQ(collector().runTurn(), CollectorEvent::knownBadRecord);
    ASSERT_LE(collector().openMinuteBytes() + reports.bytes(), limits.recordsBudget());
  }
  void endMinute() {
    clock.advance(seconds(60));
    ASSERT_EQ(collector().runTurn(), CollectorEvent::submissionTick);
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
  // What the upload threads would have taken so far.
  const std::vector<std::vector<BadPacket>>& badUploads() {
    while (std::optional<HeldReport> report = reports.tryTake()) {
      reports.finished(*report);
      badUploads_.push_back(report->records.toBadPackets());
      withheldOfUploads_.push_back(report->withheld);
    }
    return badUploads_;
  }
  const std::vector<int64_t>& withheldOfUploads() {
    badUploads();
    return withheldOfUploads_;
  }
  const std::vector<std::vector<uint8_t>>& unknownUploads() {
    while (std::optional<HeldPcap> pcap = pcaps.tryTake()) {
      pcaps.finished(*pcap);
      unknownUploads_.push_back(pcap->file);
    }
    return unknownUploads_;
  }

  ReportLimits limits;
  UploadLine<HeldReport> reports;
  UploadLine<HeldPcap> pcaps;
  std::vector<std::vector<BadPacket>> badUploads_;
  std::vector<int64_t> withheldOfUploads_;
  std::vector<std::vector<uint8_t>> unknownUploads_;

 private:
  std::unique_ptr<Collector> collector_;
};

TEST_F(CollectorTest, UnknownBatchIsPostedAtTheThousandAndFirstSample) {
  collector();
  uint64_t countedBefore = totalUnknownBadPackets.load();
  for (int i = 0; i < 1000; ++i) feedUnknown(unknownSample(i + 1, {static_cast<uint8_t>(i), 0x01}));
  EXPECT_TRUE(unknownUploads().empty());
  EXPECT_EQ(collector().unknownSampleCount(), 1000);

  feedUnknown(unknownSample(1001, {0xff, 0x01}));
  ASSERT_EQ(unknownUploads().size(), 1u);
  std::vector<PcapRecord> records = readPcapFile(unknownUploads()[0]);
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
    SampleTimestamp stamp = unknownSampleTimestamp(now, c.id);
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
    SampleTimestamp stamp = unknownSampleTimestamp(std::chrono::system_clock::time_point(seconds(utc)), 1234);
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
  EXPECT_TRUE(unknownUploads().empty());
  EXPECT_EQ(collector().unknownBatch().size(), pcapFileHeaderSize);

  feedUnknown(unknownSample(10));
  feedUnknown(unknownSample(20));
  clock.advance(hours(1));
  collector().runTurn();
  collector().runTurn();
  ASSERT_EQ(unknownUploads().size(), 1u);
  std::vector<PcapRecord> records = readPcapFile(unknownUploads()[0]);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].microseconds, 20u);
  EXPECT_EQ(collector().unknownSampleCount(), 0);
}

TEST_F(CollectorTest, MinuteTickPostsKnownBadBatchInArrivalOrderAndNothingWhenEmpty) {
  collector();
  clock.advance(seconds(60));
  EXPECT_EQ(collector().runTurn(), CollectorEvent::submissionTick);
  EXPECT_TRUE(badUploads().empty());

  // Records of two interfaces, interleaved.
  badpackets.put(record("02:00:00:00:00:0a", "OSPF", {1}));
  badpackets.put(record("02:00:00:00:00:0b", "STP", {2}));
  badpackets.put(record("02:00:00:00:00:0a", "LLDP", {3}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(collector().runTurn(), CollectorEvent::knownBadRecord);
  EXPECT_TRUE(badUploads().empty());

  clock.advance(seconds(60));
  EXPECT_EQ(collector().runTurn(), CollectorEvent::submissionTick);
  ASSERT_EQ(badUploads().size(), 1u);
  ASSERT_EQ(badUploads()[0].size(), 3u);
  EXPECT_EQ(badUploads()[0][0].TypeOfBad, Label::OSPF);
  EXPECT_EQ(badUploads()[0][1].TypeOfBad, Label::STP);
  EXPECT_EQ(badUploads()[0][2].TypeOfBad, Label::LLDP);
  EXPECT_EQ(collector().bufferedBadRecords(), 0u);

  clock.advance(seconds(60));
  EXPECT_EQ(collector().runTurn(), CollectorEvent::submissionTick);
  EXPECT_EQ(badUploads().size(), 1u);
}

// Counts of records by (source MAC, label) in a batch.
std::map<std::pair<std::string, std::string>, int64_t> countsByPair(const std::vector<BadPacket>& batch) {
  std::map<std::pair<std::string, std::string>, int64_t> counts;
  for (const BadPacket& bp : batch) ++counts[{macText(bp.SourceMAC), labelText(bp.TypeOfBad)}];
  return counts;
}

std::string macOf(int n) {
  char text[18];
  std::snprintf(text, sizeof text, "02:00:00:00:%02x:%02x", (n >> 8) & 0xff, n & 0xff);
  return text;
}

TEST_F(CollectorTest, AStormFromOnePairIsCappedAndEveryOtherPairStillReports) {
  // A small budget so that a few thousand records make a storm: 200,000
  // bytes for records, the open minute uncapped up to 100,000.
  limits = ReportLimits{210'000, 10'000, 1, 100};
  testing::LogCapture log;
  const uint64_t withheldBefore = totalWithheldBadPackets.load();
  const std::vector<uint8_t> frame(64, 0x42);
  const std::string storm = macOf(0x0a);
  for (int i = 0; i < 6000; ++i) {
    feedKnownBad(record(storm, "OSPF", frame));
    // Quiet members' single frames, in the middle and at the end of it.
    if (i == 3000) {
      feedKnownBad(record(macOf(0x0b), "CDP", frame));
      feedKnownBad(record(macOf(0x0c), "LLDP", frame));
    }
  }
  feedKnownBad(record(macOf(0x0d), "CDP", frame));
  // The storming MAC's other label is a pair of its own.
  feedKnownBad(record(storm, "CDP", frame));
  endMinute();

  ASSERT_EQ(badUploads().size(), 1u);
  auto counts = countsByPair(badUploads()[0]);
  const int64_t keptStorm = counts[{storm, "OSPF"}];
  EXPECT_GE(keptStorm, 100);
  EXPECT_LT(keptStorm, 6000);
  for (const auto& pair : std::vector<std::pair<std::string, std::string>>{
           {macOf(0x0b), "CDP"}, {macOf(0x0c), "LLDP"}, {macOf(0x0d), "CDP"}, {storm, "CDP"}}) {
    EXPECT_EQ(counts[pair], 1) << pair.first << " " << pair.second;
  }
  // Every record is either in the batch or in the withheld count.
  EXPECT_EQ(withheldOfUploads()[0], 6000 - keptStorm);
  EXPECT_EQ(totalWithheldBadPackets.load() - withheldBefore, uint64_t(6000 - keptStorm));
  const std::string line = "Withheld " + std::to_string(6000 - keptStorm) +
                           " known bad packets of the last minute over the storm limits (kept " +
                           std::to_string(keptStorm + 4) + "): " + storm + " OSPF " + std::to_string(6000 - keptStorm);
  EXPECT_EQ(log.messages(), std::vector<std::string>{line});

  // The next minute starts with fresh counts, and a quiet minute sends no
  // withheld count.
  feedKnownBad(record(storm, "OSPF", frame));
  endMinute();
  ASSERT_EQ(badUploads().size(), 2u);
  EXPECT_EQ(badUploads()[1].size(), 1u);
  EXPECT_EQ(withheldOfUploads()[1], 0);
}

TEST_F(CollectorTest, WaitingMinutesGiveWayOldestFirstAndTheirRecordsAreCountedAsWithheld) {
  // Records budget 200,000 bytes; no pair reaches the cap, so only the
  // budget limits. Nothing takes the minutes from the upload line: the
  // endpoint is down.
  limits = ReportLimits{210'000, 10'000, 1, 1000};
  testing::LogCapture log;
  const std::vector<uint8_t> frame(200, 0x42);
  int64_t sent = 0;
  // Three minutes of 100 pairs x 4 records (about 130 KB of heap each): each
  // fits alone, two do not.
  for (int minute = 0; minute < 3; ++minute) {
    for (int i = 0; i < 400; ++i, ++sent) feedKnownBad(record(macOf(i % 100), "OSPF", frame));
    endMinute();
  }
  // Only the newest minute is left, and it carries the count of what gave way.
  ASSERT_EQ(reports.waiting(), 1u);
  ASSERT_EQ(badUploads().size(), 1u);
  const int64_t delivered = static_cast<int64_t>(badUploads()[0].size());
  EXPECT_EQ(delivered + withheldOfUploads()[0], sent);
  int dropLines = 0;
  for (const std::string& message : log.messages()) {
    if (message.starts_with("Dropped a waiting batch of ")) ++dropLines;
  }
  EXPECT_EQ(dropLines, 2);
}

TEST_F(CollectorTest, AMinuteThatKeptNothingStillSendsItsWithheldCount) {
  // A budget so small that not even a pair's first record fits.
  limits = ReportLimits{10'100, 10'000, 1, 1000};
  feedKnownBad(record(macOf(1), "OSPF", std::vector<uint8_t>(200, 1)));
  endMinute();
  ASSERT_EQ(badUploads().size(), 1u);
  EXPECT_TRUE(badUploads()[0].empty());
  EXPECT_EQ(withheldOfUploads()[0], 1);
}

TEST_F(CollectorTest, RecordsOfConcurrentProducersAllArriveInEachProducersOrder) {
  collector();
  constexpr int producers = 4;
  constexpr int perProducer = 200;
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([this, p] {
      for (int i = 0; i < perProducer; ++i) {
        badpackets.put(record("02:00:00:00:00:0" + std::to_string(p), "OSPF",
                              {static_cast<uint8_t>(p), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}));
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
  ASSERT_EQ(badUploads().size(), 1u);
  std::vector<int> nextOf(producers, 0);
  for (const BadPacket& bp : badUploads()[0]) {
    int p = bp.FullPacket.data()[0];
    EXPECT_EQ(bp.FullPacket.data()[1] << 8 | bp.FullPacket.data()[2], nextOf[p]) << "producer " << p;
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
  testing::LogCapture quiet;  // nothing takes the hourly pcaps: older ones give way
  collector();
  std::map<CollectorEvent, int> handled;
  constexpr int turns = 4000;
  for (int i = 0; i < turns; ++i) {
    // Keep all four sources ready on every turn.
    if (badpackets.size() == 0) badpackets.put(record("02:00:00:00:00:0a", "OSPF", {1}));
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
  hooks.reports = &reports;
  hooks.pcaps = &pcaps;
  auto made = Collector::create(badpackets, lonely, hooks);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code, CollectorFault::QueuesOnTwoHubs);
  hooks.pcaps = nullptr;
  auto withoutLine = Collector::create(badpackets, unknownpackets, hooks);
  ASSERT_FALSE(withoutLine);
  EXPECT_EQ(withoutLine.error().code, CollectorFault::NoUploadLines);
}

}  // namespace
}  // namespace ixsentry
