// Cost of writing a known-bad batch as JSON, the work an upload task does
// once per batch before its first attempt.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "wire/json_form.h"

namespace {

std::vector<ixsentry::BadPacket> makeBatch(size_t records, size_t frameLength) {
  auto addresses = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{"206.223.115.42/24", "2001:504:0:2::42/64", "fe80::21b:21ff:fe3a:4f90/64"});
  std::vector<ixsentry::BadPacket> batch;
  for (size_t i = 0; i < records; ++i) {
    std::vector<uint8_t> frame(frameLength);
    for (size_t j = 0; j < frameLength; ++j) frame[j] = static_cast<uint8_t>(i * 131 + j * 7);
    ixsentry::BadPacket record;
    record.SourceMAC = {0x00, 0x1b, 0x21, 0x3a, 0x4f, 0x90};
    record.TypeOfBad = ixsentry::Label::OSPF;
    record.FullPacket = ixsentry::SharedBytes::copyOf(frame);
    record.TimeDetected = {1614600005 + static_cast<int64_t>(i), static_cast<uint32_t>(i * 1000 % 1000000000), 0};
    record.InterfaceAddresses = addresses;
    batch.push_back(std::move(record));
  }
  return batch;
}

void marshalBatch(benchmark::State& state) {
  const auto batch = makeBatch(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
  std::string out;
  for (auto _ : state) {
    if (auto written = ixsentry::marshalBadPackets(&batch, out); !written) {
      state.SkipWithError(written.error().message.c_str());
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch.size()));
}
// Records per batch, frame bytes per record (an OSPF hello, a DHCP request,
// a full-size frame).
BENCHMARK(marshalBatch)->Args({100, 90})->Args({100, 342})->Args({1000, 1514});

}  // namespace
