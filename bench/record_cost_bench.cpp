// Heap cost of one buffered known-bad record beyond its frame bytes: what the
// collector's minute batch holds per record while it gathers. Built the way
// the classifier builds records (own MAC text and label, shared frame buffer,
// shared per-session address list) and appended to a list as the collector
// appends them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "badpackettypes/bad_packet.h"
#include "common/heap_usage.h"

namespace ixsentry {
namespace {

std::string macTextOf(uint64_t value) {
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", unsigned(value >> 40 & 0xff),
                unsigned(value >> 32 & 0xff), unsigned(value >> 24 & 0xff), unsigned(value >> 16 & 0xff),
                unsigned(value >> 8 & 0xff), unsigned(value & 0xff));
  return text;
}

// Arguments: frame length, records per batch, label length class (0 short, 1 long).
void BM_BufferedKnownBadRecordHeapCost(benchmark::State& state) {
  const auto frameLength = static_cast<size_t>(state.range(0));
  const auto records = static_cast<size_t>(state.range(1));
  const char* label = state.range(2) == 0 ? "OSPF" : "MikroTik MAC-Telnet";
  const std::vector<uint8_t> frame(frameLength, 0x42);
  // One address list per capture session, shared by all its records.
  auto addresses =
      std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"192.0.2.10/24", "2001:db8::10/64"});

  double overheadTotal = 0;
  for (auto _ : state) {
    const uint64_t before = liveHeapBytes();
    std::vector<BadPacket> badBuffer;
    for (size_t i = 0; i < records; ++i) {
      BadPacket record;
      record.SourceMAC = macTextOf(0x020000000000 + i);
      record.TypeOfBad = label;
      // Each record comes from its own captured frame buffer.
      record.FullPacket = SharedBytes::copyOf(frame);
      record.TimeDetected = CaptureTime{1'700'000'000, 0, 0};
      record.InterfaceAddresses = addresses;
      badBuffer.push_back(std::move(record));
    }
    const uint64_t after = liveHeapBytes();
    benchmark::DoNotOptimize(badBuffer.data());
    overheadTotal += (double(after - before) - double(records * frameLength)) / double(records);
    state.PauseTiming();
    badBuffer = {};
    state.ResumeTiming();
  }
  state.counters["heap_bytes_beyond_frame_per_record"] = overheadTotal / double(state.iterations());
  state.counters["sizeof_BadPacket"] = double(sizeof(BadPacket));
  state.SetItemsProcessed(int64_t(state.iterations() * records));
}
BENCHMARK(BM_BufferedKnownBadRecordHeapCost)
    ->ArgNames({"frame", "records", "longLabel"})
    ->Args({64, 1000, 0})
    ->Args({64, 1024, 0})
    ->Args({1514, 1000, 0})
    ->Args({64, 1000, 1})
    ->Args({64, 100000, 0});

}  // namespace
}  // namespace ixsentry
