// Building the incidents of a database upgraded from before incidents: a
// version-2 database holding IXSENTRY_BENCH_FRAMES known-bad frames
// (200,000 unless it says otherwise) over 30 days from 1,000 MACs and four
// labels, read into incidents in the receiver's steps of 5,000 frames.
// Reports the whole time, frames per second and the slowest step (how long
// a batch posted meanwhile may wait). PostgreSQL when
// IXSENTRY_BENCH_POSTGRESQL_URL names a database in which schemas may be
// made.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "receiver/store/schema.h"
#include "receiver/store/store.h"
#include "receiver/test_database.h"

namespace ixsentry::receiver {
namespace {

// Times the catch-up that turns frames stored under an old schema into incidents. One function,
// run once per backend, applies the first two migrations by hand, fills the frames table with
// plain SQL, then lets the store migrate the rest of the way, all with the clock stopped. Only the
// loop of rebuild steps that follows is measured, and it runs until a step reports that it
// finished.
constexpr int64_t now = 1767225600;

int64_t frameCount() {
  // Text that is not a number reads as 0 and is raised to 1000, which still gives each MAC one
  // frame.
  const char* given = std::getenv("IXSENTRY_BENCH_FRAMES");
  return given ? std::max<int64_t>(1000, std::atoll(given)) : 200000;
}

void rebuild(benchmark::State& state, const char* backend) {
  for (auto _ : state) {
    state.PauseTiming();
    testing::TestDatabase database(backend, "IXSENTRY_BENCH_POSTGRESQL_URL");
    if (!database.skipReason().empty()) {
      state.SkipWithError(database.skipReason().c_str());
      return;
    }
    const Dialect& dialect = database.postgres() ? postgresDialect : sqliteDialect;
    database.execute(sql::createMigrationTable);
    // Index 0 is recorded as version 1 and index 1 as version 2, so that the store's own migration
    // carries on from version 2.
    for (size_t version = 0; version < 2; ++version) {
      for (const std::string& statement : schemaMigrations()[version].statements) {
        // A statement that comes out empty for this dialect is left out.
        if (std::string text = inDialect(statement, dialect); !text.empty()) database.execute(text);
      }
      database.execute("INSERT INTO schema_migrations (version, applied_at) VALUES (" + std::to_string(version + 1) +
                       ", 0)");
    }
    // The frames below name this row as batch 1, which relies on it being the first batch in a
    // fresh database.
    database.execute("INSERT INTO batches (kind, sender, received_at, frame_count) VALUES ('known-bad', 'b', 0, 0)");
    const int64_t frames = frameCount();
    const char* labels[] = {"OSPF", "STP", "LLDP", "MDNS"};
    const char* bytes = database.postgres() ? "'\\x0102'" : "x'0102'";
    for (int64_t first = 0; first < frames; first += 5000) {
      std::string rows;
      for (int64_t i = first; i < std::min(frames, first + 5000); ++i) {
        char mac[18];
        // Frame 999 gets 02:00:5e:00:03:e7. As 4 divides 1000, a MAC keeps the same label each
        // time it comes round.
        std::snprintf(mac, sizeof mac, "02:00:5e:00:%02x:%02x", static_cast<int>(i % 1000 / 256),
                      static_cast<int>(i % 1000 % 256));
        // Multiplying before dividing keeps the spacing even in whole seconds: with 200,000 frames
        // they lie 12.96 s apart, so frame 1 falls 12 s after the start and frame 100,000 exactly
        // 15 days after.
        const std::string at = std::to_string(now - 30 * 86400 + i * 30 * 86400 / frames);
        rows += std::string(rows.empty() ? "" : ", ") + "(1, 'known-bad', 3814, '" + mac + "', '" + labels[i % 4] +
                "', " + bytes + ", " + at + ", 0, " + at + ", '', 'b')";
      }
      database.execute(
          "INSERT INTO frames (batch_id, kind, exchange_id, source_mac, label, frame, captured_at, captured_nanos,"
          " received_at, interface_addresses, sender) VALUES " +
          rows);
    }
    Result<std::unique_ptr<Store>> opened = openStore(database.location());
    if (!opened || !(*opened)->migrate()) {
      state.SkipWithError("cannot open or migrate the database");
      return;
    }
    Store& store = **opened;
    state.ResumeTiming();
    double slowest = 0;
    int64_t read = 0;
    while (true) {
      const auto started = std::chrono::steady_clock::now();
      Result<RebuildProgress> step = store.rebuildIncidentsStep(nullptr, 5000, now);
      slowest = std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
      if (!step) {
        state.SkipWithError(step.error().message.c_str());
        return;
      }
      // Added before the check, so the finishing step's frames count too.
      read += step->frames;
      if (step->finished) break;
    }
    state.PauseTiming();
    state.counters["frames"] = static_cast<double>(read);
    state.counters["slowest_step_ms"] = slowest * 1000;
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(read), benchmark::Counter::kIsRate);
    // Closed while the clock is stopped, to keep it out of the figures.
    opened->reset();
    state.ResumeTiming();
  }
}
// Real time, since processor time would miss waits for the disk or the database server.
BENCHMARK_CAPTURE(rebuild, sqlite, "sqlite")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(rebuild, postgresql, "postgresql")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ixsentry::receiver
