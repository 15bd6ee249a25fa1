// ixsentry-arpnd's observation step and probe frames. Frames a second through
// decoding and counting on a LAN's usual mix (with allocations per frame),
// the same under a storm of new addresses past the key limit (with the live
// heap the minute holds there), and building one probe round for 2,000
// assigned addresses.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "arpnd/minute_observer.h"
#include "arpnd/probe_frames.h"
#include "common/heap_usage.h"
#include "support/allocation_counter.h"

namespace {

using ixsentry::IPAddress;
using ixsentry::MACAddress;

IPAddress v4(uint32_t host) {
  return IPAddress::fromIPv4({192, 0, static_cast<uint8_t>(2 + host / 256), static_cast<uint8_t>(host % 256)});
}
IPAddress v6(uint32_t host) {
  std::array<uint8_t, 16> raw{0x20, 0x01, 0x0d, 0xb8};
  raw[14] = static_cast<uint8_t>(host >> 8);
  raw[15] = static_cast<uint8_t>(host);
  return IPAddress::fromIPv6(raw);
}
MACAddress macOf(uint32_t host) {
  return {2, 0, 0, static_cast<uint8_t>(host >> 16), static_cast<uint8_t>(host >> 8), static_cast<uint8_t>(host)};
}

// A LAN of `members` routers: each asks for others by ARP and NS (the
// probes' frame builders make the requests), answers by ARP reply and NA,
// and sends a little other multicast.
std::vector<std::vector<uint8_t>> lanMix(uint32_t members) {
  std::vector<std::vector<uint8_t>> frames;
  for (uint32_t m = 0; m < members; ++m) {
    const MACAddress mac = macOf(m);
    const std::vector<IPAddress> targets = {v4((m + 1) % members), v6((m + 1) % members)};
    const ixsentry::arpnd::ProbeFrames asks = ixsentry::arpnd::buildProbeFrames({mac, {v4(m), v6(m)}}, targets);
    for (const auto& entry : asks.entries) {
      const auto frame = asks.frame(entry);
      frames.emplace_back(frame.begin(), frame.end());
    }
    // The ARP reply: the request turned round.
    std::vector<uint8_t> reply = frames[frames.size() - 2];
    const MACAddress asker = macOf((m + members - 1) % members);
    std::copy(asker.begin(), asker.end(), reply.begin());
    reply[21] = 2;
    std::copy(mac.begin(), mac.end(), reply.begin() + 22);
    const IPAddress own = v4(m), to = v4((m + members - 1) % members);
    std::copy(own.bytes.begin(), own.bytes.begin() + 4, reply.begin() + 28);
    std::copy(asker.begin(), asker.end(), reply.begin() + 32);
    std::copy(to.bytes.begin(), to.bytes.begin() + 4, reply.begin() + 38);
    frames.push_back(reply);
    // An unsolicited NA of its own IPv6 address to all nodes.
    std::vector<uint8_t> na = frames[frames.size() - 2];
    const uint8_t allNodes[6] = {0x33, 0x33, 0, 0, 0, 1};
    std::copy(allNodes, allNodes + 6, na.begin());
    na[54] = 136;
    na[58] = 0x20;
    const IPAddress self6 = v6(m);
    std::copy(self6.bytes.begin(), self6.bytes.end(), na.begin() + 62);
    na[78] = 2;  // target link-layer address
    frames.push_back(na);
    // Other multicast: an mDNS-sized IPv4 frame.
    std::vector<uint8_t> other(90, 0);
    const uint8_t mdns[6] = {0x01, 0x00, 0x5e, 0, 0, 0xfb};
    std::copy(mdns, mdns + 6, other.begin());
    std::copy(mac.begin(), mac.end(), other.begin() + 6);
    other[12] = 0x08;
    frames.push_back(other);
  }
  return frames;
}

void BM_ObserveLANMix(benchmark::State& state) {
  const auto frames = lanMix(static_cast<uint32_t>(state.range(0)));
  ixsentry::arpnd::MinuteObserver observer;
  ixsentry::NeighbourDocument document;
  for (const auto& frame : frames) observer.observe({1'700'000'040, 0, 0}, frame);  // the storage grows once
  for (const auto& frame : frames) observer.observe({1'700'000'040, 0, 0}, frame);
  for (const auto& frame : frames) observer.observe({1'700'000'040, 0, 0}, frame);
  const uint64_t before = ixsentry::testing::allocationsSoFar();
  size_t at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(observer.observe({1'700'000'041, 0, 0}, frames[at]));
    if (++at == frames.size()) at = 0;
  }
  state.counters["allocs_per_frame"] = benchmark::Counter(
      static_cast<double>(ixsentry::testing::allocationsSoFar() - before) / static_cast<double>(state.iterations()));
  state.counters["keys"] = static_cast<double>(observer.keys());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ObserveLANMix)->Arg(500)->Arg(2000);

// ARP requests from ever new sender addresses, past the key limit: frames a
// second through a full minute, and what the minute holds at the limit.
void BM_ObserveStormPastKeyLimit(benchmark::State& state) {
  std::vector<uint8_t> frame = lanMix(2)[0];
  const uint64_t heapBefore = ixsentry::liveHeapBytes();
  auto observer = std::make_unique<ixsentry::arpnd::MinuteObserver>();
  uint32_t sender = 0;
  for (auto _ : state) {
    ++sender;
    frame[28] = static_cast<uint8_t>(10 + (sender >> 24));
    frame[29] = static_cast<uint8_t>(sender >> 16);
    frame[30] = static_cast<uint8_t>(sender >> 8);
    frame[31] = static_cast<uint8_t>(sender);
    benchmark::DoNotOptimize(observer->observe({1'700'000'040, 0, 0}, frame));
  }
  state.counters["keys"] = static_cast<double>(observer->keys());
  state.counters["observer_bytes"] = static_cast<double>(observer->heapBytes());
  state.counters["live_heap_bytes"] = static_cast<double>(ixsentry::liveHeapBytes() - heapBefore);
  state.counters["dropped"] = static_cast<double>(observer->dropped());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ObserveStormPastKeyLimit)->Iterations(1'000'000);

void BM_BuildProbeRound(benchmark::State& state) {
  std::vector<IPAddress> targets;
  for (uint32_t i = 0; i < 1000; ++i) {
    targets.push_back(v4(i));
    targets.push_back(v6(i));
  }
  const ixsentry::arpnd::ProbeSource source{macOf(9999), {v4(4000), v6(4000)}};
  for (auto _ : state) benchmark::DoNotOptimize(ixsentry::arpnd::buildProbeFrames(source, targets));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * targets.size()));
}
BENCHMARK(BM_BuildProbeRound);

}  // namespace
