// How long the counting pages take over a year of stored frames, now that
// whole days and hours of a window come from the history: `GET /` and
// `GET /api/offenders` for windows of a day, a week, 30 days and a year, and
// the store's offenders query on its own, in SQLite and PostgreSQL.
//
// The database holds IXSENTRY_BENCH_FRAMES known-bad records (default
// 10,000,000) spread evenly over 365 days, stored through Store::storeBatch
// 50,000 at a time, so it holds what uploads would leave: frames, history
// and incidents. The senders change over the year as at an exchange: each
// batch comes from 100 of 1,000 MACs (a window that moves through them), each
// MAC with its few labels, on its own exchange port. The fill time and rate
// are printed to stderr.
//
// PostgreSQL cases run when IXSENTRY_BENCH_POSTGRESQL_URL names a database in
// which the benchmark may create and drop a schema.
//
// IXSENTRY_BENCH_KEEP_SQLITE=PATH keeps a copy of the filled SQLite database
// at PATH, and IXSENTRY_BENCH_KEEP_POSTGRESQL=NAME keeps the filled
// PostgreSQL schema under NAME, for looking at query plans or loading pages
// (bench/receiver_read_load.py) without filling again.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "receiver_bench_support.h"

namespace {

using namespace ixsentry::receiver;
using namespace ixsentry::receiver::bench;

constexpr size_t recordsPerFill = 50000;
constexpr int64_t days = 365;
constexpr int64_t firstSecond = 1735689600;  // 2025-01-01T00:00:00Z
// "Now": the end of the year, a little past a whole hour so that every
// window has partial hours at its ends.
constexpr int64_t now = firstSecond + days * 86400 - 1234;

size_t storedRecords() {
  const char* given = std::getenv("IXSENTRY_BENCH_FRAMES");
  return given ? std::strtoull(given, nullptr, 10) : 10000000;
}

struct FilledDatabase {
  std::unique_ptr<testing::TestDatabase> database;
  std::unique_ptr<Store> store;
  std::unique_ptr<RunningReceiver> receiver;
};

FilledDatabase* filled(const std::string& backend, std::string& skip) {
  static std::map<std::string, std::unique_ptr<FilledDatabase>> databases;
  auto found = databases.find(backend);
  if (found != databases.end()) return found->second.get();
  auto filled = std::make_unique<FilledDatabase>();
  filled->database = openBenchDatabase(backend, skip);
  if (!filled->database) return nullptr;
  filled->store = openMigratedStore(*filled->database);
  // Whole batches only.
  const size_t records = std::max<size_t>(1, storedRecords() / recordsPerFill) * recordsPerFill;
  const double seconds = fillStore(*filled->store, {.records = records,
                                                    .recordsPerBatch = recordsPerFill,
                                                    .macs = 100,
                                                    .rotateMACs = true,
                                                    .days = days,
                                                    .firstSecond = firstSecond});
  if (backend == "postgresql") filled->database->execute("ANALYZE");
  const char* keep = std::getenv("IXSENTRY_BENCH_KEEP_SQLITE");
  if (backend == "sqlite" && keep && *keep) filled->database->execute("VACUUM INTO '" + std::string(keep) + "'");
  const char* keepSchema = std::getenv("IXSENTRY_BENCH_KEEP_POSTGRESQL");
  if (backend == "postgresql" && keepSchema && *keepSchema && !filled->database->keepAs(keepSchema)) {
    std::fprintf(stderr, "IXSENTRY_BENCH_KEEP_POSTGRESQL: a schema name of a-z, 0-9 and _ only\n");
  }
  std::fprintf(stderr,
               "%s: stored %zu records over %lld days in %.1f s (%.0f records/s); %lld hourly, %lld daily rows\n",
               backend.c_str(), records, static_cast<long long>(days), seconds, static_cast<double>(records) / seconds,
               static_cast<long long>(filled->database->count("SELECT COUNT(*) FROM hourly_history")),
               static_cast<long long>(filled->database->count("SELECT COUNT(*) FROM daily_history")));
  filled->receiver = std::make_unique<RunningReceiver>(*filled->store, [] { return now; });
  return (databases[backend] = std::move(filled)).get();
}

void offendersQuery(benchmark::State& state, const std::string& backend) {
  std::string skip;
  FilledDatabase* database = filled(backend, skip);
  if (!database) return state.SkipWithError(skip.c_str());
  const int64_t windowDays = state.range(0);
  size_t offenders = 0;
  for (auto _ : state) {
    auto found = database->store->offenders(std::nullopt, now - windowDays * 86400, now + 1);
    if (!found) return state.SkipWithError(found.error().message.c_str());
    offenders = found->size();
  }
  state.counters["offenders"] = static_cast<double>(offenders);
}

void getPage(benchmark::State& state, const std::string& backend, const std::string& path) {
  std::string skip;
  FilledDatabase* database = filled(backend, skip);
  if (!database) return state.SkipWithError(skip.c_str());
  const std::string url = path + "?from=" + std::to_string(now - state.range(0) * 86400);
  size_t bytes = 0;
  for (auto _ : state) {
    httplib::Result result = database->receiver->client().Get(url);
    if (!result || result->status != 200) return state.SkipWithError(result ? result->body.c_str() : "no answer");
    bytes = result->body.size();
  }
  state.counters["response_bytes"] = static_cast<double>(bytes);
}

// Window lengths in days. 363 days from "now" starts on 2 January: the
// most days outside whole months (30 at either end).
#define IXSENTRY_WINDOWS \
  ->Arg(1)->Arg(7)->Arg(30)->Arg(363)->Arg(365)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0)
#define IXSENTRY_HISTORY_CASES(backend)                                                                     \
  BENCHMARK_CAPTURE(offendersQuery, backend, std::string(#backend)) IXSENTRY_WINDOWS;                       \
  BENCHMARK_CAPTURE(getPage, backend##_overview, std::string(#backend), std::string("/")) IXSENTRY_WINDOWS; \
  BENCHMARK_CAPTURE(getPage, backend##_offenders_api, std::string(#backend), std::string("/api/offenders")) \
  IXSENTRY_WINDOWS

IXSENTRY_HISTORY_CASES(sqlite);
IXSENTRY_HISTORY_CASES(postgresql);

}  // namespace
