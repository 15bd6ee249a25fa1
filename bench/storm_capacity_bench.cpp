// How many reportable frames a minute the collector keeps without withholding
// any, with the build's report limits: the highest sustained storm rate at
// which every record still reaches the batch. Found by bisection on the real
// collector, fed through its queue, with a clock that only moves when told.
//
// Arguments: frame length, source MACs taking turns (1: one member's storm;
// many: a flood from many MACs, each under the per-pair cap).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "common/counters.h"
#include "upload/collector.h"

namespace ixsentry {
namespace {

class StillClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point monotonicNow() const override { return now_; }
  std::chrono::system_clock::time_point wallNow() const override { return {}; }
  void sleepFor(std::chrono::nanoseconds) const override {}
  void advance(std::chrono::nanoseconds by) { now_ += by; }

 private:
  std::chrono::steady_clock::time_point now_{};
};

MACAddress macOf(size_t n) {
  return {0x02, 0x00, 0x5e, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

// Feeds `records` records in one minute; true when none was withheld.
bool keepsEvery(size_t records, size_t frameLength, size_t macs) {
  StillClock clock;
  auto hub = std::make_shared<EventHub>();
  BadPacketQueue badpackets(knownBadQueueCapacity, hub);
  BadPacketQueue unknownpackets(unknownQueueCapacity, hub);
  UploadLine<HeldReport> reports;
  UploadLine<HeldPcap> pcaps;
  CollectorHooks hooks;
  hooks.clock = &clock;
  hooks.chooseReady = uniformChooser(1);
  hooks.reports = &reports;
  hooks.pcaps = &pcaps;
  std::unique_ptr<Collector> collector = Collector::create(badpackets, unknownpackets, std::move(hooks)).value();
  const std::vector<uint8_t> frame(frameLength, 0x42);
  auto addresses = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"192.0.2.10/24"});
  std::vector<MACAddress> sources;
  for (size_t i = 0; i < macs; ++i) sources.push_back(macOf(i));
  const uint64_t withheldBefore = totalWithheldBadPackets.load();
  for (size_t i = 0; i < records; ++i) {
    BadPacket record;
    record.SourceMAC = sources[i % macs];
    record.TypeOfBad = Label::OSPF;
    record.FullPacket = SharedBytes::copyOf(frame);
    record.TimeDetected = CaptureTime{1'700'000'000, 0, 0};
    record.InterfaceAddresses = addresses;
    badpackets.put(std::move(record));
    collector->runTurn();
  }
  return totalWithheldBadPackets.load() == withheldBefore;
}

void BM_HighestStormRateKeptWhole(benchmark::State& state) {
  const auto frameLength = static_cast<size_t>(state.range(0));
  const auto macs = static_cast<size_t>(state.range(1));
  size_t kept = 0;
  for (auto _ : state) {
    size_t low = 1;           // kept whole
    size_t high = 2'000'000;  // not
    while (high - low > std::max<size_t>(1, low / 200)) {
      const size_t middle = low + (high - low) / 2;
      (keepsEvery(middle, frameLength, macs) ? low : high) = middle;
    }
    kept = low;
  }
  state.counters["records_per_minute"] = double(kept);
  state.counters["frames_per_second"] = double(kept) / 60.0;
  state.counters["budget_bytes"] = double(ReportLimits{}.budgetBytes);
}
BENCHMARK(BM_HighestStormRateKeptWhole)
    ->ArgNames({"frame", "macs"})
    ->Args({64, 1})
    ->Args({64, 1000})
    ->Args({1514, 1})
    ->Args({1514, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ixsentry
