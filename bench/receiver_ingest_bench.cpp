// How fast the receiver takes in known-bad batches of 10,000 records as the
// daemon posts them: end to end (HTTP POST on loopback, parse, store, commit,
// 200), and digesting, parsing and storing on their own so the slower half
// shows. Records per second are the "items_per_second" column.
//
// Wall time hides where a batch's processor time goes, since the store's
// commit waits for the disk. So each step also shows its processor time per
// batch: the "CPU" column for the steps run on the benchmark's own thread
// (digest, parse, store), and for the whole post these counters, in
// milliseconds per batch:
//   receiver_cpu_ms   the receiver's threads (the process's processor time
//                     less the posting client's thread's)
//   store_cpu_ms      storing, timed on the handler thread around the
//                     store's batch writer
//   outside_cpu_ms    the rest: reading the body, digest, parse, the answer
//   outside_ratio     outside_cpu_ms over store_cpu_ms
// On PostgreSQL most of storing is the server's: "server_cpu_ms" is the
// processor time of its backends per batch (read from /proc, so for a
// server on this machine), and "outside_ratio_server" outside_cpu_ms over
// storing's whole time (store_cpu_ms and server_cpu_ms).
//
// parseBatch/in_place reads the body where it lies and over itself, as the
// receiver does with a request's body and the room past its end it reserves,
// into the list of frames the batch before left;
// parseBatch/copied without that room and leaving the body as it was, which
// costs a copy of the body first and of each frame. postBatch/..._trim_each hands memory back
// after every body (trimQuiet 0) rather than after a quiet spell.
//
// PostgreSQL cases run when IXSENTRY_BENCH_POSTGRESQL_URL names a database in
// which the benchmark may create and drop a schema; otherwise they are
// skipped with that message.
#include <time.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#ifdef IXSENTRY_TEST_POSTGRESQL
#include <libpq-fe.h>
#include <unistd.h>
#endif

#include "receiver/core/body_digest.h"
#include "receiver/http/quiet_trim.h"

#include "receiver_bench_support.h"

namespace {

using namespace ixsentry::receiver;
using namespace ixsentry::receiver::bench;
using ixsentry::Result;

constexpr size_t recordsPerBatch = 10000;

// As the receiver does when it starts. With the allocator's defaults, a
// freed upload's megabytes went to the next one as they were, where the
// receiver maps them afresh and faults every page in again: the figures
// were not the receiver's.
[[maybe_unused]] const bool allocatorSettled = (settleAllocator(), true);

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

// The processor time so far of each backend of the PostgreSQL server at
// `url` but the asking one, by process id, in milliseconds; empty when the
// server is not on this machine (or not PostgreSQL).
std::map<int, double> serverCPU(const testing::TestDatabase& database) {
  std::map<int, double> times;
#ifdef IXSENTRY_TEST_POSTGRESQL
  if (!database.postgres()) return times;
  PGconn* connection = PQconnectdb(database.location().c_str());
  PGresult* result = PQexec(connection,
                            "SELECT pid FROM pg_stat_activity WHERE backend_type = 'client backend' AND pid <> "
                            "pg_backend_pid()");
  const double tick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  for (int row = 0; PQresultStatus(result) == PGRES_TUPLES_OK && row < PQntuples(result); ++row) {
    const int pid = std::stoi(PQgetvalue(result, row, 0));
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // Fields 14 and 15 (user and system time), counted after the command
    // name's closing parenthesis.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    double user = 0, system = 0;
    for (int number = 3; fields >> field && number <= 15; ++number) {
      if (number == 14) user = std::stod(field);
      if (number == 15) system = std::stod(field);
    }
    times[pid] = (user + system) * tick;
  }
  PQclear(result);
  PQfinish(connection);
#else
  (void)database;
#endif
  return times;
}

// The processor time the backends in both readings took between them.
double serverCPUBetween(const std::map<int, double>& before, const std::map<int, double>& after) {
  double taken = 0;
  for (const auto& [pid, milliseconds] : after) {
    if (auto found = before.find(pid); found != before.end()) taken += milliseconds - found->second;
  }
  return taken;
}

// The store's batch writer, with the processor time of the threads storing
// through it added up.
class TimedBatches : public BatchWriter {
 public:
  explicit TimedBatches(BatchWriter& store) : store_(store) {}

  Result<StoreOutcome> storeBatch(const ReceivedBatch& batch) override {
    const double before = cpuMilliseconds(CLOCK_THREAD_CPUTIME_ID);
    Result<StoreOutcome> stored = store_.storeBatch(batch);
    add(cpuMilliseconds(CLOCK_THREAD_CPUTIME_ID) - before);
    return stored;
  }
  // A body read a chunk at a time is parsed inside storing: its parse then
  // counts as storing's.
  Result<StoreOutcome> storeBatchInChunks(const ReceivedBatch& batch, const FrameProducer& produce) override {
    const double before = cpuMilliseconds(CLOCK_THREAD_CPUTIME_ID);
    Result<StoreOutcome> stored = store_.storeBatchInChunks(batch, produce);
    add(cpuMilliseconds(CLOCK_THREAD_CPUTIME_ID) - before);
    return stored;
  }

  // Milliseconds spent storing so far.
  double milliseconds() const { return microseconds_.load() / 1e3; }

 private:
  void add(double milliseconds) { microseconds_ += static_cast<int64_t>(milliseconds * 1e3); }

  BatchWriter& store_;
  std::atomic<int64_t> microseconds_{0};
};

void digestBody(benchmark::State& state) {
  const std::string body = busyMinute(0);
  for (auto _ : state) benchmark::DoNotOptimize(bodyDigest(body));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * recordsPerBatch));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(digestBody)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void parseBatch(benchmark::State& state, bool inPlace) {
  // As the receiver holds a body: with room past its end.
  const std::string minute = busyMinute(0);
  std::string body;
  body.reserve(minute.size() + bodyReadAhead);
  body = minute;
  std::vector<ReceivedFrame> kept;
  for (auto _ : state) {
    if (inPlace) {
      // Read over itself, as the receiver reads a request's body: each time
      // the body as posted again.
      state.PauseTiming();
      body.replace(0, body.size(), minute);
      state.ResumeTiming();
    }
    BatchReading frames =
        inPlace ? parseKnownBadBatchInPlace(std::span<char>(body.data(), body.size()), body.capacity(), std::move(kept))
                : parseKnownBadBatch(body);
    if (!frames) return state.SkipWithError(frames.error().reason.c_str());
    benchmark::DoNotOptimize(frames->data());
    if (inPlace) {
      kept = std::move(*frames);
      kept.clear();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * recordsPerBatch));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK_CAPTURE(parseBatch, in_place, true)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(parseBatch, copied, false)->Unit(benchmark::kMillisecond)->MinTime(2.0);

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
  double serverTime = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::map<int, double> serverBefore = serverCPU(*database);
    state.ResumeTiming();
    if (auto stored = store->storeBatch(batch); !stored) return state.SkipWithError(stored.error().message.c_str());
    // The next minute's batch.
    state.PauseTiming();
    serverTime += serverCPUBetween(serverBefore, serverCPU(*database));
    batch.receivedAt += 60;
    for (ReceivedFrame& frame : batch.frames) frame.captured.unixSeconds += 60;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * recordsPerBatch));
  if (database->postgres()) state.counters["server_cpu_ms"] = serverTime / static_cast<double>(state.iterations());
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
void postBatch(benchmark::State& state, const std::string& backend, bool trimEach) {
  std::string skip;
  std::unique_ptr<testing::TestDatabase> database = openBenchDatabase(backend, skip);
  if (!database) return state.SkipWithError(skip.c_str());
  std::unique_ptr<Store> store = openMigratedStore(*database);
  TimedBatches timed(*store);
  RunningReceiver receiver(*store, nullptr, [trimEach, &timed](ServerSettings& settings) {
    if (trimEach) settings.http.trimQuiet = std::chrono::milliseconds(0);
    settings.batches = &timed;
  });
  // Successive minutes, each body new: the receiver does not store a body
  // it has stored before, so a repeated one would time only its digest.
  uint64_t minute = 0;
  std::string body;
  double receiverCPU = 0;
  double serverTime = 0;
  for (auto _ : state) {
    state.PauseTiming();
    body = busyMinute(minute++);
    const std::map<int, double> serverBefore = serverCPU(*database);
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
    state.PauseTiming();
    serverTime += serverCPUBetween(serverBefore, serverCPU(*database));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * recordsPerBatch));
  const double batches = static_cast<double>(state.iterations());
  const double storing = timed.milliseconds() / batches;
  const double outside = receiverCPU / batches - storing;
  state.counters["receiver_cpu_ms"] = receiverCPU / batches;
  state.counters["store_cpu_ms"] = storing;
  state.counters["outside_cpu_ms"] = outside;
  state.counters["outside_ratio"] = outside / storing;
  if (database->postgres()) {
    state.counters["server_cpu_ms"] = serverTime / batches;
    state.counters["outside_ratio_server"] = outside / (storing + serverTime / batches);
  }
}
BENCHMARK_CAPTURE(postBatch, sqlite, std::string("sqlite"), false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK_CAPTURE(postBatch, sqlite_trim_each, std::string("sqlite"), true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK_CAPTURE(postBatch, postgresql, std::string("postgresql"), false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK_CAPTURE(postBatch, postgresql_trim_each, std::string("postgresql"), true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
