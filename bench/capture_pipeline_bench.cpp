// One capture session reading a long pcap stream and classifying every
// frame: the mix is dominated by unknown multicast frames, nearly all of
// which the token bucket refuses, with some IGMP (identified, not reported)
// and a few OSPF frames (reported). Reports frames per second and heap
// allocations per frame.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "capture/capture_session.h"
#include "capture/capture_tool.h"
#include "common/clock.h"
#include "support/allocation_counter.h"

namespace ixsentry {
namespace {

using Bytes = std::vector<uint8_t>;

// Low byte first whatever the host's byte order, so 0xa1b2c3d4 goes out as d4 c3 b2 a1.
void put32le(Bytes& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(uint8_t(v >> shift));
}

// The header array holds 34 bytes, 14 of Ethernet and 20 of IPv4. The IPv4 total length, 0x2c =
// 44, must match the 44 in the buffer size, which leaves 24 zero bytes of payload.
Bytes ipv4Frame(uint8_t protocol, uint8_t lastDst) {
  const uint8_t head[] = {0x01, 0x00, 0x5e, 0x00, 0x00, lastDst, 0x02, 0x00, 0x00, 0x00,   0x00, 0x01,
                          0x08, 0x00, 0x45, 0x00, 0x00, 0x2c,    0x00, 0x00, 0x00, 0x00,   0x01, protocol,
                          0x00, 0x00, 192,  0,    2,    1,       224,  0,    0,    lastDst};
  Bytes f(14 + 44, 0);
  std::copy(std::begin(head), std::end(head), f.begin());
  return f;
}

// The tag ends the source MAC and fills the payload, so the 90 tags give 90 different senders.
Bytes unknownMulticastFrame(uint8_t tag) {
  const uint8_t head[] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb, 0x02, 0x00, 0x00, 0x00, 0x01, tag, 0x88, 0xb5};
  Bytes f(64, tag);
  std::copy(std::begin(head), std::end(head), f.begin());
  return f;
}

constexpr size_t framesPerStream = 1'000'000;

// 100 frames: 90 unknown multicast, 9 IGMP, 1 OSPF.
const Bytes& captureStream() {
  // Built on the first call and then shared by both benchmarks, about 79 MB in all. The caller
  // fetches it before its timed loop, so building it is not measured.
  static const Bytes stream = [] {
    Bytes s;
    // The 24-byte pcap file header: magic for microsecond stamps, version 2.4, two zero fields, a
    // snapshot length of 262144 and link type 1, Ethernet.
    put32le(s, 0xa1b2c3d4);
    for (uint8_t versionByte : {2, 0, 4, 0}) s.push_back(versionByte);
    put32le(s, 0);
    put32le(s, 0);
    put32le(s, 262144);
    put32le(s, 1);
    std::vector<Bytes> mix;
    for (int i = 0; i < 90; ++i) mix.push_back(unknownMulticastFrame(uint8_t(i)));
    for (int i = 0; i < 9; ++i) mix.push_back(ipv4Frame(2, 1));
    mix.push_back(ipv4Frame(89, 5));
    for (size_t i = 0; i < framesPerStream; ++i) {
      // 37 shares no factor with 100, so every 100 frames use each entry once but scattered: 0,
      // 37, 74, 11 and so on. The OSPF entry, 99, comes up at i = 27, 127, 227.
      const Bytes& frame = mix[(i * 37) % mix.size()];
      put32le(s, uint32_t(1'700'000'000 + i / 100000));
      put32le(s, uint32_t(i % 1'000'000));
      // Captured and original length are equal, so no frame counts as truncated.
      put32le(s, uint32_t(frame.size()));
      put32le(s, uint32_t(frame.size()));
      s.insert(s.end(), frame.begin(), frame.end());
    }
    return s;
  }();
  return stream;
}

void runSessions(benchmark::State& state, bool throughPipe) {
  const Bytes& stream = captureStream();
  BadPacketQueue known(framesPerStream);
  BadPacketQueue unknown(unknownQueueCapacity);
  uint64_t allocations = 0;
  for (auto _ : state) {
    int readEnd = -1;
    std::thread writer;
    if (throughPipe) {
      int ends[2];
      if (pipe2(ends, O_CLOEXEC) != 0) state.SkipWithError("no pipe");
      fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
      readEnd = ends[0];
      // The descriptor is copied because `ends` goes out of scope while the thread still runs.
      writer = std::thread([&stream, fd = ends[1]] {
        for (size_t at = 0; at < stream.size();) {
          ssize_t n = write(fd, stream.data() + at, stream.size() - at);
          if (n <= 0) break;
          at += size_t(n);
        }
        // The reader sees the end of the stream only once the write end is closed.
        close(fd);
      });
    } else {
      state.PauseTiming();
      readEnd = memfd_create("bench-stream", MFD_CLOEXEC);
      if (write(readEnd, stream.data(), stream.size()) != ssize_t(stream.size())) state.SkipWithError("memfd");
      // Writing left the offset at the end, where the session would read nothing.
      lseek(readEnd, 0, SEEK_SET);
      state.ResumeTiming();
    }
    uint64_t before = testing::allocationsSoFar();
    Result<void> ended =
        detectBadPacketsFromPCAPStream(CaptureStream::fromDescriptor(readEnd), known, "bench0", unknown, systemClock());
    allocations += testing::allocationsSoFar() - before;
    if (!ended) state.SkipWithError(ended.error().message.c_str());
    // Both queues outlive the iteration, so they are emptied off the clock and the next session
    // starts with the same room.
    state.PauseTiming();
    if (writer.joinable()) writer.join();
    while (known.tryTake()) {
    }
    while (unknown.tryTake()) {
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations() * framesPerStream));
  state.counters["allocs_per_frame"] = double(allocations) / double(state.iterations() * framesPerStream);
}

void BM_SessionFromPipe(benchmark::State& state) { runSessions(state, true); }
void BM_SessionFromFile(benchmark::State& state) { runSessions(state, false); }

// Wall-clock time, since the main thread's CPU time would miss its waits for the writer.
BENCHMARK(BM_SessionFromPipe)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SessionFromFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ixsentry
