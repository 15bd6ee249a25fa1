// How long the overview takes over a well-filled database: 1,000,000 stored
// known-bad records spread over 30 days, four exchanges, 1,000 source MACs.
// Timed are `GET /` and `GET /api/offenders` for the default window (the last
// day) and for a single exchange, through the receiver on a loopback port, and
// the store's offenders query on its own.
//
// The database is filled once per backend and process through the store's
// own batch path (Store::storeBatch, 50,000 records per batch), so it holds
// exactly what uploads would leave, with every index the migrations create.
//
// PostgreSQL cases run when IXSENTRY_BENCH_POSTGRESQL_URL names a database in
// which the benchmark may create and drop a schema; otherwise they are
// skipped with that message.
#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "receiver_bench_support.h"

namespace {

using namespace ixsentry::receiver;
using namespace ixsentry::receiver::bench;

constexpr size_t storedRecords = 1000000;
constexpr size_t recordsPerFill = 50000;
constexpr uint32_t sourceMACs = 1000;
constexpr int64_t days = 30;
// "Now" for the receiver: the end of the 30 days.
constexpr int64_t firstSecond = 1767225600;
constexpr int64_t now = firstSecond + days * 86400;

struct FilledDatabase {
  std::unique_ptr<testing::TestDatabase> database;
  std::unique_ptr<Store> store;
  std::unique_ptr<RunningReceiver> receiver;
  double fillSeconds = 0;
};

// Null (with `skip` set) when the backend is not available.
FilledDatabase* filled(const std::string& backend, std::string& skip) {
  static std::map<std::string, std::unique_ptr<FilledDatabase>> databases;
  auto found = databases.find(backend);
  if (found != databases.end()) return found->second.get();
  auto filled = std::make_unique<FilledDatabase>();
  filled->database = openBenchDatabase(backend, skip);
  if (!filled->database) return nullptr;
  filled->store = openMigratedStore(*filled->database);
  filled->fillSeconds = fillStore(*filled->store, {.records = storedRecords,
                                                   .recordsPerBatch = recordsPerFill,
                                                   .macs = sourceMACs,
                                                   .days = days,
                                                   .firstSecond = firstSecond});
  // Fresh statistics, as autovacuum would gather them shortly after a load.
  if (backend == "postgresql") filled->database->execute("ANALYZE");
  std::fprintf(stderr, "%s: stored %zu records in %.1f s (%.0f records/s)\n", backend.c_str(), storedRecords,
               filled->fillSeconds, static_cast<double>(storedRecords) / filled->fillSeconds);
  filled->receiver = std::make_unique<RunningReceiver>(*filled->store, [] { return now; });
  return (databases[backend] = std::move(filled)).get();
}

int64_t someExchange() { return exchangePorts()[0].exchangeId; }

void getPage(benchmark::State& state, const std::string& backend, std::string path, bool oneExchange) {
  if (oneExchange)
    path += (path.find('?') == std::string::npos ? "?exchange=" : "&exchange=") + std::to_string(someExchange());
  std::string skip;
  FilledDatabase* database = filled(backend, skip);
  if (!database) return state.SkipWithError(skip.c_str());
  size_t bytes = 0;
  for (auto _ : state) {
    httplib::Result result = database->receiver->client().Get(path);
    if (!result || result->status != 200) return state.SkipWithError(result ? result->body.c_str() : "no answer");
    bytes = result->body.size();
  }
  state.counters["response_bytes"] = static_cast<double>(bytes);
  state.counters["fill_s"] = database->fillSeconds;
}

void offendersQuery(benchmark::State& state, const std::string& backend, bool oneExchange) {
  std::string skip;
  FilledDatabase* database = filled(backend, skip);
  if (!database) return state.SkipWithError(skip.c_str());
  const std::optional<int64_t> exchange = oneExchange ? std::optional<int64_t>(someExchange()) : std::nullopt;
  size_t offenders = 0;
  for (auto _ : state) {
    auto found = database->store->offenders(exchange, now - 86400, now + 1);
    if (!found) return state.SkipWithError(found.error().message.c_str());
    offenders = found->size();
  }
  state.counters["offenders"] = static_cast<double>(offenders);
}

#define IXSENTRY_OVERVIEW_CASES(backend)                                                                           \
  BENCHMARK_CAPTURE(offendersQuery, backend##_all_exchanges, std::string(#backend), false)                         \
      ->Unit(benchmark::kMillisecond)                                                                              \
      ->UseRealTime()                                                                                              \
      ->MinTime(1.0);                                                                                              \
  BENCHMARK_CAPTURE(offendersQuery, backend##_one_exchange, std::string(#backend), true)                           \
      ->Unit(benchmark::kMillisecond)                                                                              \
      ->UseRealTime()                                                                                              \
      ->MinTime(1.0);                                                                                              \
  BENCHMARK_CAPTURE(getPage, backend##_overview, std::string(#backend), std::string("/"), false)                   \
      ->Unit(benchmark::kMillisecond)                                                                              \
      ->UseRealTime()                                                                                              \
      ->MinTime(1.0);                                                                                              \
  BENCHMARK_CAPTURE(getPage, backend##_overview_one_exchange, std::string(#backend), std::string("/"), true)       \
      ->Unit(benchmark::kMillisecond)                                                                              \
      ->UseRealTime()                                                                                              \
      ->MinTime(1.0);                                                                                              \
  /* Every stored record: a window an operator may choose, well past the default day. */                           \
  BENCHMARK_CAPTURE(getPage, backend##_overview_all_stored, std::string(#backend), std::string("/?from=0"), false) \
      ->Unit(benchmark::kMillisecond)                                                                              \
      ->UseRealTime()                                                                                              \
      ->MinTime(1.0);                                                                                              \
  BENCHMARK_CAPTURE(getPage, backend##_offenders_api, std::string(#backend), std::string("/api/offenders"), false) \
      ->Unit(benchmark::kMillisecond)                                                                              \
      ->UseRealTime()                                                                                              \
      ->MinTime(1.0);                                                                                              \
  BENCHMARK_CAPTURE(getPage, backend##_offenders_api_one_exchange, std::string(#backend),                          \
                    std::string("/api/offenders"), true)                                                           \
      ->Unit(benchmark::kMillisecond)                                                                              \
      ->UseRealTime()                                                                                              \
      ->MinTime(1.0)

IXSENTRY_OVERVIEW_CASES(sqlite);
IXSENTRY_OVERVIEW_CASES(postgresql);

}  // namespace
