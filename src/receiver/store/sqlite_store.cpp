// The SQLite store: one database file in WAL mode, so the web view reads
// while batches are written. Writes go through one connection under a lock;
// reads use a second connection opened read-only, so nothing the web view
// runs can change the data.
#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <mutex>

#include "receiver/store/schema.h"
#include "receiver/store/store.h"
#include "receiver/store/store_rows.h"

namespace ixsentry::receiver {
namespace {

class Statement {
 public:
  Statement(sqlite3* db, const char* text) : db_(db) {
    if (sqlite3_prepare_v2(db, text, -1, &statement_, nullptr) != SQLITE_OK) statement_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return statement_ != nullptr; }
  std::string error() const { return sqlite3_errmsg(db_); }

  bool bind(int index, int64_t value) { return sqlite3_bind_int64(statement_, index, value) == SQLITE_OK; }
  bool bind(int index, const std::string& value) {
    return sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) ==
           SQLITE_OK;
  }
  bool bind(int index, const std::vector<uint8_t>& value) {
    return sqlite3_bind_blob(statement_, index, value.empty() ? "" : static_cast<const void*>(value.data()),
                             static_cast<int>(value.size()), SQLITE_TRANSIENT) == SQLITE_OK;
  }
  bool bindNull(int index) { return sqlite3_bind_null(statement_, index) == SQLITE_OK; }
  template <typename T>
  bool bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bindNull(index);
  }

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(statement_); }
  bool reset() {
    sqlite3_clear_bindings(statement_);
    return sqlite3_reset(statement_) == SQLITE_OK;
  }

  int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
  std::string text(int column) const {
    const unsigned char* value = sqlite3_column_text(statement_, column);
    return value == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(value),
                                                          static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
  }
  std::vector<uint8_t> bytes(int column) const {
    const auto* value = static_cast<const uint8_t*>(sqlite3_column_blob(statement_, column));
    const int size = sqlite3_column_bytes(statement_, column);
    return value == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(value, value + size);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

Result<void> execute(sqlite3* db, const std::string& text) {
  char* message = nullptr;
  if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string error = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return fail(std::move(error));
  }
  return {};
}

FrameSummary readSummary(const Statement& row) {
  FrameSummary summary;
  summary.id = row.integer(0);
  summary.kind = row.text(1) == "unknown" ? BatchKind::Unknown : BatchKind::KnownBad;
  summary.exchangeId = row.integer(2);
  summary.sourceMAC = row.text(3);
  summary.label = row.text(4);
  summary.captured.unixSeconds = row.integer(5);
  summary.captured.nanoseconds = static_cast<uint32_t>(row.integer(6));
  summary.receivedAt = row.integer(7);
  summary.length = row.integer(8);
  summary.sender = row.text(9);
  return summary;
}

StoredFrame readStoredFrame(const Statement& row) {
  StoredFrame stored;
  stored.summary = readSummary(row);
  stored.frame = row.bytes(10);
  stored.interfaceAddresses = splitAddressList(row.text(11));
  return stored;
}

class SQLiteStore final : public Store {
 public:
  explicit SQLiteStore(std::string path) : path_(std::move(path)) {}
  ~SQLiteStore() override {
    sqlite3_close_v2(reader_);
    sqlite3_close_v2(writer_);
  }

  Result<void> open() {
    if (sqlite3_open_v2(path_.c_str(), &writer_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      return fail("cannot open " + path_ + ": " + (writer_ ? sqlite3_errmsg(writer_) : "out of memory"));
    }
    sqlite3_busy_timeout(writer_, 10000);
    // WAL lets the web view read while a batch is written. A batch is
    // acknowledged only once it is on disk, so commits are synced fully.
    Statement walMode(writer_, "PRAGMA journal_mode=WAL");
    if (!walMode.ok() || walMode.step() != SQLITE_ROW || walMode.text(0) != "wal") {
      return fail("cannot switch " + path_ + " to WAL mode");
    }
    // A batch of thousands of frames touches index pages all over the
    // growing table: with SQLite's default 2 MB page cache most of them
    // would be read back from the file for every batch, so the writer keeps
    // up to 64 MB. Copying the log back into the database file after every
    // batch of a few MB would cost as much as the batch; every ~40 MB of log
    // (10,000 pages) shares one copy. Neither changes when a batch is on
    // disk: its commit is synced into the log before it is acknowledged.
    for (const char* pragma : {"PRAGMA synchronous=FULL", "PRAGMA foreign_keys=ON", "PRAGMA cache_size=-65536",
                               "PRAGMA wal_autocheckpoint=10000"}) {
      if (auto done = execute(writer_, pragma); !done) return done;
    }
    return {};
  }

  Result<void> migrate() override {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (auto done = execute(writer_, sql::createMigrationTable); !done) return done;
    std::vector<int64_t> applied;
    {
      Statement versions(writer_, sql::appliedVersions);
      if (!versions.ok()) return fail(versions.error());
      while (versions.step() == SQLITE_ROW) applied.push_back(versions.integer(0));
    }
    for (const Migration& migration : schemaMigrations()) {
      if (std::find(applied.begin(), applied.end(), migration.version) != applied.end()) continue;
      if (auto begun = execute(writer_, "BEGIN IMMEDIATE"); !begun) return begun;
      if (auto done = finish(apply(migration)); !done) {
        return fail("schema version " + std::to_string(migration.version) + ": " + done.error().message);
      }
      version_ = migration.version;
    }
    if (!applied.empty()) version_ = std::max(version_, applied.back());
    return openReader();
  }

  int64_t schemaVersion() override {
    std::lock_guard<std::mutex> lock(writeMutex_);
    return version_;
  }

  Result<void> storeBatch(const ReceivedBatch& batch) override {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (auto begun = execute(writer_, "BEGIN IMMEDIATE"); !begun) return begun;
    return finish(insertBatch(batch));
  }

  Result<int64_t> prune(int64_t receivedBefore) override {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (auto begun = execute(writer_, "BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
    return finish(deleteReceivedBefore(receivedBefore));
  }

  Result<std::vector<Offender>> offenders(std::optional<int64_t> exchangeId, int64_t from, int64_t to) override {
    std::lock_guard<std::mutex> lock(readMutex_);
    if (auto ready = readable(); !ready) return std::unexpected(ready.error());
    Statement query(reader_, sql::offenders);
    if (!query.ok() || !query.bind(1, exchangeId) || !query.bind(2, from) || !query.bind(3, to)) {
      return fail(query.error());
    }
    std::vector<OffenderLabelRow> rows;
    int status;
    while ((status = query.step()) == SQLITE_ROW) {
      rows.push_back({query.integer(0), query.text(1), query.text(2), query.integer(3), query.integer(4),
                      query.integer(5)});
    }
    if (status != SQLITE_DONE) return fail(query.error());
    return groupOffenders(rows);
  }

  Result<std::vector<FrameSummary>> frames(const FrameSelection& selection) override {
    std::vector<FrameSummary> out;
    if (auto done =
            select(sql::frameSummaries, selection, [&](const Statement& row) { out.push_back(readSummary(row)); });
        !done) {
      return std::unexpected(done.error());
    }
    return out;
  }

  Result<std::vector<StoredFrame>> frameContents(const FrameSelection& selection) override {
    std::vector<StoredFrame> out;
    if (auto done =
            select(sql::frameContents, selection, [&](const Statement& row) { out.push_back(readStoredFrame(row)); });
        !done) {
      return std::unexpected(done.error());
    }
    return out;
  }

  Result<std::optional<StoredFrame>> frame(int64_t id) override {
    std::lock_guard<std::mutex> lock(readMutex_);
    if (auto ready = readable(); !ready) return std::unexpected(ready.error());
    Statement query(reader_, sql::oneFrame);
    if (!query.ok() || !query.bind(1, id)) return fail(query.error());
    int status = query.step();
    if (status == SQLITE_ROW) return readStoredFrame(query);
    if (status != SQLITE_DONE) return fail(query.error());
    return std::nullopt;
  }

  Result<StoreTotals> totals() override {
    std::lock_guard<std::mutex> lock(readMutex_);
    if (auto ready = readable(); !ready) return std::unexpected(ready.error());
    Statement query(reader_, sql::totals);
    if (!query.ok() || query.step() != SQLITE_ROW) return fail(query.error());
    return StoreTotals{query.integer(0), query.integer(1)};
  }

 private:
  // The reading connection opens once the schema exists (after migrate).
  Result<void> readable() const {
    if (reader_ != nullptr) return {};
    return fail("the database schema has not been set up");
  }

  Result<void> openReader() {
    if (reader_ != nullptr) return {};
    if (sqlite3_open_v2(path_.c_str(), &reader_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      return fail("cannot open " + path_ + " for reading: " + (reader_ ? sqlite3_errmsg(reader_) : "out of memory"));
    }
    sqlite3_busy_timeout(reader_, 10000);
    return execute(reader_, "PRAGMA query_only=ON");
  }

  // Ends the transaction that the writer began: committed when `outcome`
  // holds a value, rolled back otherwise or when the commit fails.
  template <typename T>
  Result<T> finish(Result<T> outcome) {
    if (outcome) {
      if (auto committed = execute(writer_, "COMMIT"); !committed) outcome = std::unexpected(committed.error());
    }
    if (!outcome) (void)execute(writer_, "ROLLBACK");
    return outcome;
  }

  Result<void> apply(const Migration& migration) {
    for (const std::string& statement : migration.statements) {
      if (auto done = execute(writer_, inDialect(statement, sqliteDialect)); !done) return done;
    }
    Statement record(writer_, sql::recordMigration);
    if (!record.ok() || !record.bind(1, migration.version) || !record.bind(2, int64_t{std::time(nullptr)}) ||
        record.step() != SQLITE_DONE) {
      return fail(record.error());
    }
    return {};
  }

  Result<int64_t> deleteReceivedBefore(int64_t receivedBefore) {
    Statement frames(writer_, sql::pruneFrames);
    Statement batches(writer_, sql::pruneBatches);
    if (!frames.ok() || !batches.ok() || !frames.bind(1, receivedBefore) || frames.step() != SQLITE_DONE) {
      return fail(sqlite3_errmsg(writer_));
    }
    const int64_t deleted = sqlite3_changes64(writer_);
    if (!batches.bind(1, receivedBefore) || batches.step() != SQLITE_DONE) return fail(sqlite3_errmsg(writer_));
    return deleted;
  }

  Result<void> insertBatch(const ReceivedBatch& batch) {
    const std::string kind = batchKindName(batch.kind);
    int64_t batchId;
    {
      Statement insert(writer_, sql::insertBatch);
      if (!insert.ok() || !insert.bind(1, kind) || !insert.bind(2, batch.sender) || !insert.bind(3, batch.receivedAt) ||
          !insert.bind(4, static_cast<int64_t>(batch.frames.size())) || insert.step() != SQLITE_ROW) {
        return fail(insert.error());
      }
      batchId = insert.integer(0);
      if (insert.step() != SQLITE_DONE) return fail(insert.error());
    }
    Statement insert(writer_, sql::insertFrame);
    if (!insert.ok()) return fail(insert.error());
    for (const ReceivedFrame& frame : batch.frames) {
      if (!insert.bind(1, batchId) || !insert.bind(2, kind) || !insert.bind(3, frame.exchangeId) ||
          !insert.bind(4, frame.sourceMAC) || !insert.bind(5, frame.label) || !insert.bind(6, frame.frame) ||
          !insert.bind(7, frame.captured.unixSeconds) || !insert.bind(8, int64_t{frame.captured.nanoseconds}) ||
          !insert.bind(9, batch.receivedAt) || !insert.bind(10, joinAddressList(frame.interfaceAddresses)) ||
          !insert.bind(11, batch.sender) || insert.step() != SQLITE_DONE) {
        return fail(insert.error());
      }
      insert.reset();
    }
    return {};
  }

  template <typename Row>
  Result<void> select(const char* text, const FrameSelection& selection, Row&& onRow) {
    std::lock_guard<std::mutex> lock(readMutex_);
    if (auto ready = readable(); !ready) return ready;
    Statement query(reader_, text);
    std::optional<std::string> kind;
    if (selection.kind) kind = batchKindName(*selection.kind);
    if (!query.ok() || !query.bind(1, kind) || !query.bind(2, selection.exchangeId) ||
        !query.bind(3, selection.sourceMAC) || !query.bind(4, selection.from) || !query.bind(5, selection.to) ||
        !query.bind(6, selection.limit)) {
      return fail(query.error());
    }
    int status;
    while ((status = query.step()) == SQLITE_ROW) onRow(query);
    if (status != SQLITE_DONE) return fail(query.error());
    return {};
  }

  std::string path_;
  std::mutex writeMutex_;
  std::mutex readMutex_;
  sqlite3* writer_ = nullptr;
  sqlite3* reader_ = nullptr;
  int64_t version_ = 0;
};

}  // namespace

Result<std::unique_ptr<Store>> openSQLiteStore(const std::string& path) {
  auto store = std::make_unique<SQLiteStore>(path);
  if (auto opened = store->open(); !opened) return std::unexpected(opened.error());
  return store;
}

}  // namespace ixsentry::receiver
