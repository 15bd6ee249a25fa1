// Heap cost of one buffered known-bad record beyond its frame bytes, as the
// collector holds it: records built the way the classifier builds them (MAC
// bytes, label, a frame buffer of their own, the session's shared address
// list) and appended to the compact form a minute waits in.
//
// Two figures: the finished minute alone (what waits for and goes through
// upload), and the open minute with its per-(MAC, label) counts, for a storm
// from one pair and for a minute in which every record is a new pair (the
// worst case for the counts).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/heap_usage.h"
#include "upload/pair_counts.h"
#include "upload/report_batch.h"
#include "wire/bad_packet.h"

namespace ixsentry {
namespace {

MACAddress macFromNumber(uint64_t value) {
  MACAddress mac{};
  for (int i = 5; i >= 0; --i, value >>= 8) mac[static_cast<size_t>(i)] = static_cast<uint8_t>(value & 0xff);
  return mac;
}

// Arguments: frame length, records per batch, label length class (0 short,
// 1 long), pairs (0: every record its own pair, else that many pairs).
void BM_BufferedKnownBadRecordHeapCost(benchmark::State& state) {
  const auto frameLength = static_cast<size_t>(state.range(0));
  const auto records = static_cast<size_t>(state.range(1));
  const Label label = state.range(2) == 0 ? Label::OSPF : Label::MikroTikMACTelnet;
  const auto pairsWanted = static_cast<size_t>(state.range(3));
  const std::vector<uint8_t> frame(frameLength, 0x42);
  // One address list per capture session, shared by all its records.
  auto addresses =
      std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"192.0.2.10/24", "2001:db8::10/64"});
  // Records as they arrive from the queue, made before the measurement: the
  // queue holds ten of them at most.
  std::vector<BadPacket> arriving;
  arriving.reserve(records);
  for (size_t i = 0; i < records; ++i) {
    BadPacket record;
    record.SourceMAC = macFromNumber(0x020000000000 + (pairsWanted == 0 ? i : i % pairsWanted));
    record.TypeOfBad = label;
    record.FullPacket = SharedBytes::copyOf(frame);
    record.TimeDetected = CaptureTime{1'700'000'000, 0, 0};
    record.InterfaceAddresses = addresses;
    arriving.push_back(std::move(record));
  }

  double finishedTotal = 0;
  double openTotal = 0;
  for (auto _ : state) {
    const uint64_t before = liveHeapBytes();
    ReportBatch batch;
    PairCounts pairs;
    for (const BadPacket& record : arriving) {
      const PairKey key = pairKey(record.SourceMAC, record.TypeOfBad);
      PairCount* pair = pairs.find(key);
      if (pair == nullptr) pair = &pairs.insert(key);
      ++pair->kept;
      benchmark::DoNotOptimize(batch.append(record));
    }
    const uint64_t open = liveHeapBytes();
    pairs.clear();
    batch.shrinkToFit();
    const uint64_t finished = liveHeapBytes();
    benchmark::DoNotOptimize(batch.size());
    openTotal += (double(open - before) - double(records * frameLength)) / double(records);
    finishedTotal += (double(finished - before) - double(records * frameLength)) / double(records);
  }
  state.counters["finished_minute_bytes_beyond_frame"] = finishedTotal / double(state.iterations());
  state.counters["open_minute_bytes_beyond_frame"] = openTotal / double(state.iterations());
  state.SetItemsProcessed(int64_t(state.iterations() * records));
}
BENCHMARK(BM_BufferedKnownBadRecordHeapCost)
    ->ArgNames({"frame", "records", "longLabel", "pairs"})
    ->Args({64, 1000, 0, 0})
    ->Args({64, 1024, 0, 0})
    ->Args({1514, 1000, 0, 0})
    ->Args({64, 1000, 1, 0})
    ->Args({64, 100000, 0, 0})
    ->Args({64, 100000, 0, 1})
    ->Args({64, 100000, 0, 100});

}  // namespace
}  // namespace ixsentry
