// How fast the receiver takes in known-bad batches of 10,000 records as the
// daemon posts them: end to end (HTTP POST on loopback, parse, store, commit,
// 200), and digesting, parsing and storing on their own so the slower half
// shows. Records per second are the "items_per_second" column.
//
// Wall time hides where a batch's processor time goes, since the store's
// commit waits for the disk. So each step also shows its processor time per
// batch: the "CPU" column for the steps run on the benchmark's own thread
// (digest, parse, store), and for the whole post the counter
// "receiver_cpu_ms", the processor time of the receiver's threads (the
// process's minus the posting client's). The receiver's share outside
// storing is receiver_cpu_ms less storeBatch's CPU.
//
// PostgreSQL cases run when IXSENTRY_BENCH_POSTGRESQL_URL names a database in
// which the benchmark may create and drop a schema; otherwise they are
// skipped with that message.
#include <time.h>

#include <string>
#include <vector>

#include "receiver/core/body_digest.h"

#include "receiver_bench_support.h"

namespace {

using namespace ixsentry::receiver;
using namespace ixsentry::receiver::bench;

constexpr size_t recordsPerBatch = 10000;

// Minute `minute` of a busy daemon: 50 source MACs, all labels, one
// exchange port per batch (a daemon posts the records of each capture
// session). Successive minutes land behind each other in the time indexes,
// as real uploads do.
std::string busyMinute(uint64_t minute) {
  BatchShape shape;
  shape.records = recordsPerBatch;
  shape.macs = 50;
  shape.exchangePort = minute % exchangePorts().size();
  shape.firstSecond += static_cast<int64_t>(minute) * 60;
  shape.seed = minute + 1;
  return daemonJSON(daemonRecords(shape));
}

double cpuMilliseconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

void digestBody(benchmark::State& state) {
  const std::string body = busyMinute(0);
  for (auto _ : state) benchmark::DoNotOptimize(bodyDigest(body));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * recordsPerBatch));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(digestBody)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void parseBatch(benchmark::State& state) {
  const std::string body = busyMinute(0);
  for (auto _ : state) {
    BatchReading frames = parseKnownBadBatch(body);
    if (!frames) return state.SkipWithError(frames.error().reason.c_str());
    benchmark::DoNotOptimize(frames->data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * recordsPerBatch));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(parseBatch)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void storeBatch(benchmark::State& state, const std::string& backend) {
  std::string skip;
  std::unique_ptr<testing::TestDatabase> database = openBenchDatabase(backend, skip);
  if (!database) return state.SkipWithError(skip.c_str());
  std::unique_ptr<Store> store = openMigratedStore(*database);
  ReceivedBatch batch;
  batch.sender = "192.0.2.7";
  batch.receivedAt = 1767225660;
  BatchReading frames = parseKnownBadBatch(busyMinute(0));
  if (!frames) return state.SkipWithError(frames.error().reason.c_str());
  batch.frames = std::move(*frames);
  for (auto _ : state) {
    if (auto stored = store->storeBatch(batch); !stored) return state.SkipWithError(stored.error().message.c_str());
    // The next minute's batch.
    state.PauseTiming();
    batch.receivedAt += 60;
    for (ReceivedFrame& frame : batch.frames) frame.captured.unixSeconds += 60;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * recordsPerBatch));
}
BENCHMARK_CAPTURE(storeBatch, sqlite, std::string("sqlite"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK_CAPTURE(storeBatch, postgresql, std::string("postgresql"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// The whole path of one upload, timed from the client's side as the daemon
// would see it: the 200 arrives only after the commit.
void postBatch(benchmark::State& state, const std::string& backend) {
  std::string skip;
  std::unique_ptr<testing::TestDatabase> database = openBenchDatabase(backend, skip);
  if (!database) return state.SkipWithError(skip.c_str());
  std::unique_ptr<Store> store = openMigratedStore(*database);
  RunningReceiver receiver(*store);
  // Successive minutes, each body new: the receiver does not store a body
  // it has stored before, so a repeated one would time only its digest.
  uint64_t minute = 0;
  std::string body;
  double receiverCPU = 0;
  for (auto _ : state) {
    state.PauseTiming();
    body = busyMinute(minute++);
    state.ResumeTiming();
    const double processBefore = cpuMilliseconds(CLOCK_PROCESS_CPUTIME_ID);
    const double clientBefore = cpuMilliseconds(CLOCK_THREAD_CPUTIME_ID);
    httplib::Result result = receiver.client().Post("/strayframes", body, "application/json");
    receiverCPU += (cpuMilliseconds(CLOCK_PROCESS_CPUTIME_ID) - processBefore) -
                   (cpuMilliseconds(CLOCK_THREAD_CPUTIME_ID) - clientBefore);
    if (!result || result->status != 200) {
      return state.SkipWithError(result ? ("status " + std::to_string(result->status) + ": " + result->body).c_str()
                                        : "no answer");
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * recordsPerBatch));
  state.counters["receiver_cpu_ms"] = receiverCPU / static_cast<double>(state.iterations());
}
BENCHMARK_CAPTURE(postBatch, sqlite, std::string("sqlite"))->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(postBatch, postgresql, std::string("postgresql"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
