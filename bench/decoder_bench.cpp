// Decoding cost per frame for the kinds of frames an exchange LAN capture
// sees: STP over LLC, IPv4 UDP multicast, IPv6 multicast listener reports
// behind a Hop-by-Hop header, TCP, and malformed frames. The global operator
// new is replaced (allocation counter) to report heap allocations per frame.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "decoder/frame_decoder.h"
#include "support/allocation_counter.h"
#include "support/frame_builder.h"

namespace {

using ixsentry::FrameDecoder;

struct NamedFrame {
  const char* name;
  std::vector<uint8_t> bytes;
};

std::vector<NamedFrame> mix() {
  const std::string eth4 = "01005e0000fb 020000000001 0800 ";
  const std::string eth6 = "333300000016 020000000001 86dd ";
  const std::string ip6 = "fe800000000000000000000000000001 ff020000000000000000000000000016 ";
  const std::string padding = " 00000000 00000000 00000000 00000000";
  return {
      {"stp_llc", ixsentry::testing::hexBytes(
                      "0180c2000000 020000000001 0026 424203 0000 00 00 8000020000000001 00000000 8000020000000001 "
                      "8001 0000 1400 0200 0f00 00000000 00000000")},
      {"mdns_ipv4_udp",
       ixsentry::testing::hexBytes(eth4 + "4500 0049 1234 0000 ff 11 0000 c0000201 e00000fb 14e9 14e9 0035 0000 " +
                                   "0000 0000 0001 0000 0000 0000 055f68747470 045f746370 056c6f63616c 00 000c 0001" +
                                   " 0000000000000000000000000000000000000000")},
      {"ospf_hello_ipv4",
       ixsentry::testing::hexBytes(eth4 +
                                   "45c0 002c 1234 0000 01 59 0000 c0000201 e0000005 0201 002c c0000201 00000000 "
                                   "0000 0000 00000000 00000000" +
                                   padding)},
      {"mld_report_hopbyhop", ixsentry::testing::hexBytes(
                                  eth6 + "60000000 0024 00 01 " + ip6 +
                                  "3a00 0502 0000 0100 8f00 0000 0000 0001 04000000 ff0200000000000000000000000000fb")},
      {"ipv6_router_advert",
       ixsentry::testing::hexBytes(eth6 + "60000000 0020 3a ff " + ip6 +
                                   "8600 0000 4000 0708 00000000 00000000 0101 020000000001 000000000000 0000")},
      {"tcp_syn", ixsentry::testing::hexBytes(
                      eth4 + "4500 0030 1234 4000 40 06 0000 c0000201 c0000202 c001 00b3 00000001 00000000 7002 "
                             "faf0 0000 0000 020405b4 01030307")},
      {"bad_udp_length", ixsentry::testing::hexBytes(
                             eth4 + "4500 001c 1234 0000 01 11 0000 c0000201 e00000fb 0001 0002 0005 0000" + padding)},
      {"bad_ipv6_cut", ixsentry::testing::hexBytes(eth6 + "6000 0000 0008")},
  };
}

// One frame per iteration, going round the mix, so the time per iteration is
// the time per frame of the mix. With `readErrorText` the text of each failing
// frame is made too, as the capture session does when it logs the failure.
void decodeMix(benchmark::State& state, bool readErrorText) {
  const auto frames = mix();
  FrameDecoder decoder;
  size_t next = 0;
  uint64_t before = ixsentry::testing::allocationsSoFar();
  for (auto _ : state) {
    const auto& frame = frames[next].bytes;
    auto outcome = decoder.decode(frame);
    benchmark::DoNotOptimize(outcome);
    benchmark::DoNotOptimize(decoder.decodedLayers().data());
    if (readErrorText && outcome == ixsentry::DecodeOutcome::Error) {
      benchmark::DoNotOptimize(decoder.errorText().data());
    }
    next = next + 1 == frames.size() ? 0 : next + 1;
  }
  state.counters["allocs_per_frame"] = benchmark::Counter(
      static_cast<double>(ixsentry::testing::allocationsSoFar() - before) / static_cast<double>(state.iterations()));
}

void BM_DecodeMix(benchmark::State& state) { decodeMix(state, false); }
BENCHMARK(BM_DecodeMix);

void BM_DecodeMixWithErrorText(benchmark::State& state) { decodeMix(state, true); }
BENCHMARK(BM_DecodeMixWithErrorText);

void BM_DecodeOne(benchmark::State& state) {
  const auto frames = mix();
  const auto& frame = frames[static_cast<size_t>(state.range(0))];
  state.SetLabel(frame.name);
  FrameDecoder decoder;
  uint64_t before = ixsentry::testing::allocationsSoFar();
  for (auto _ : state) {
    benchmark::DoNotOptimize(decoder.decode(frame.bytes));
    benchmark::DoNotOptimize(decoder.decodedLayers().data());
  }
  state.counters["allocs_per_frame"] = benchmark::Counter(
      static_cast<double>(ixsentry::testing::allocationsSoFar() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_DecodeOne)->DenseRange(0, 7);

}  // namespace
