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

bool execute(sqlite3* db, const std::string& text, std::string& error) {
  char* message = nullptr;
  if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    error = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return false;
  }
  return true;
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

  bool open(std::string& error) {
    if (sqlite3_open_v2(path_.c_str(), &writer_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      error = "cannot open " + path_ + ": " + (writer_ ? sqlite3_errmsg(writer_) : "out of memory");
      return false;
    }
    sqlite3_busy_timeout(writer_, 10000);
    // WAL lets the web view read while a batch is written. A batch is
    // acknowledged only once it is on disk, so commits are synced fully.
    Statement walMode(writer_, "PRAGMA journal_mode=WAL");
    if (!walMode.ok() || walMode.step() != SQLITE_ROW || walMode.text(0) != "wal") {
      error = "cannot switch " + path_ + " to WAL mode";
      return false;
    }
    // A batch of thousands of frames touches index pages all over the
    // growing table: with SQLite's default 2 MB page cache most of them
    // would be read back from the file for every batch, so the writer keeps
    // up to 64 MB. Copying the log back into the database file after every
    // batch of a few MB would cost as much as the batch; every ~40 MB of log
    // (10,000 pages) shares one copy. Neither changes when a batch is on
    // disk: its commit is synced into the log before it is acknowledged.
    return execute(writer_, "PRAGMA synchronous=FULL", error) && execute(writer_, "PRAGMA foreign_keys=ON", error) &&
           execute(writer_, "PRAGMA cache_size=-65536", error) &&
           execute(writer_, "PRAGMA wal_autocheckpoint=10000", error);
  }

  bool migrate(std::string& error) override {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (!execute(writer_, sql::createMigrationTable, error)) return false;
    std::vector<int64_t> applied;
    {
      Statement versions(writer_, sql::appliedVersions);
      if (!versions.ok()) return fail(error, versions.error());
      while (versions.step() == SQLITE_ROW) applied.push_back(versions.integer(0));
    }
    for (const Migration& migration : schemaMigrations()) {
      if (std::find(applied.begin(), applied.end(), migration.version) != applied.end()) continue;
      if (!execute(writer_, "BEGIN IMMEDIATE", error)) return false;
      bool ok = true;
      for (const std::string& statement : migration.statements) {
        if (!(ok = execute(writer_, inDialect(statement, sqliteDialect), error))) break;
      }
      if (ok) {
        Statement record(writer_, sql::recordMigration);
        ok = record.ok() && record.bind(1, migration.version) && record.bind(2, int64_t{std::time(nullptr)}) &&
             record.step() == SQLITE_DONE;
        if (!ok) error = record.error();
      }
      if (!ok || !execute(writer_, "COMMIT", error)) {
        std::string ignored;
        execute(writer_, "ROLLBACK", ignored);
        error = "schema version " + std::to_string(migration.version) + ": " + error;
        return false;
      }
      version_ = migration.version;
    }
    if (!applied.empty()) version_ = std::max(version_, applied.back());
    return openReader(error);
  }

  int64_t schemaVersion() override {
    std::lock_guard<std::mutex> lock(writeMutex_);
    return version_;
  }

  bool storeBatch(const ReceivedBatch& batch, std::string& error) override {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (!execute(writer_, "BEGIN IMMEDIATE", error)) return false;
    if (!insertBatch(batch, error)) {
      std::string ignored;
      execute(writer_, "ROLLBACK", ignored);
      return false;
    }
    if (!execute(writer_, "COMMIT", error)) {
      std::string ignored;
      execute(writer_, "ROLLBACK", ignored);
      return false;
    }
    return true;
  }

  int64_t prune(int64_t receivedBefore, std::string& error) override {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (!execute(writer_, "BEGIN IMMEDIATE", error)) return -1;
    Statement frames(writer_, sql::pruneFrames);
    Statement batches(writer_, sql::pruneBatches);
    int64_t deleted = -1;
    if (frames.ok() && batches.ok() && frames.bind(1, receivedBefore) && frames.step() == SQLITE_DONE) {
      deleted = sqlite3_changes64(writer_);
      if (!batches.bind(1, receivedBefore) || batches.step() != SQLITE_DONE) deleted = -1;
    }
    if (deleted < 0) {
      error = sqlite3_errmsg(writer_);
      std::string ignored;
      execute(writer_, "ROLLBACK", ignored);
      return -1;
    }
    if (!execute(writer_, "COMMIT", error)) return -1;
    return deleted;
  }

  std::optional<std::vector<Offender>> offenders(std::optional<int64_t> exchangeId, int64_t from, int64_t to,
                                                  std::string& error) override {
    std::lock_guard<std::mutex> lock(readMutex_);
    if (!readable(error)) return std::nullopt;
    Statement query(reader_, sql::offenders);
    if (!query.ok() || !query.bind(1, exchangeId) || !query.bind(2, from) || !query.bind(3, to)) {
      error = query.error();
      return std::nullopt;
    }
    std::vector<OffenderLabelRow> rows;
    int status;
    while ((status = query.step()) == SQLITE_ROW) {
      rows.push_back({query.integer(0), query.text(1), query.text(2), query.integer(3), query.integer(4),
                      query.integer(5)});
    }
    if (status != SQLITE_DONE) {
      error = query.error();
      return std::nullopt;
    }
    return groupOffenders(rows);
  }

  std::optional<std::vector<FrameSummary>> frames(const FrameSelection& selection, std::string& error) override {
    std::vector<FrameSummary> out;
    if (!select(sql::frameSummaries, selection, error, [&](const Statement& row) { out.push_back(readSummary(row)); })) {
      return std::nullopt;
    }
    return out;
  }

  std::optional<std::vector<StoredFrame>> frameContents(const FrameSelection& selection, std::string& error) override {
    std::vector<StoredFrame> out;
    if (!select(sql::frameContents, selection, error,
                [&](const Statement& row) { out.push_back(readStoredFrame(row)); })) {
      return std::nullopt;
    }
    return out;
  }

  std::optional<StoredFrame> frame(int64_t id, std::string& error) override {
    std::lock_guard<std::mutex> lock(readMutex_);
    error.clear();
    if (!readable(error)) return std::nullopt;
    Statement query(reader_, sql::oneFrame);
    if (!query.ok() || !query.bind(1, id)) {
      error = query.error();
      return std::nullopt;
    }
    int status = query.step();
    if (status == SQLITE_ROW) return readStoredFrame(query);
    if (status != SQLITE_DONE) error = query.error();
    return std::nullopt;
  }

  std::optional<StoreTotals> totals(std::string& error) override {
    std::lock_guard<std::mutex> lock(readMutex_);
    if (!readable(error)) return std::nullopt;
    Statement query(reader_, sql::totals);
    if (!query.ok() || query.step() != SQLITE_ROW) {
      error = query.error();
      return std::nullopt;
    }
    return StoreTotals{query.integer(0), query.integer(1)};
  }

 private:
  static bool fail(std::string& error, std::string message) {
    error = std::move(message);
    return false;
  }

  // The reading connection opens once the schema exists (after migrate).
  bool readable(std::string& error) const {
    if (reader_ != nullptr) return true;
    error = "the database schema has not been set up";
    return false;
  }

  bool openReader(std::string& error) {
    if (reader_ != nullptr) return true;
    if (sqlite3_open_v2(path_.c_str(), &reader_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      error = "cannot open " + path_ + " for reading: " + (reader_ ? sqlite3_errmsg(reader_) : "out of memory");
      return false;
    }
    sqlite3_busy_timeout(reader_, 10000);
    return execute(reader_, "PRAGMA query_only=ON", error);
  }

  bool insertBatch(const ReceivedBatch& batch, std::string& error) {
    const std::string kind = batchKindName(batch.kind);
    int64_t batchId;
    {
      Statement insert(writer_, sql::insertBatch);
      if (!insert.ok() || !insert.bind(1, kind) || !insert.bind(2, batch.sender) || !insert.bind(3, batch.receivedAt) ||
          !insert.bind(4, static_cast<int64_t>(batch.frames.size())) || insert.step() != SQLITE_ROW) {
        return fail(error, insert.error());
      }
      batchId = insert.integer(0);
      if (insert.step() != SQLITE_DONE) return fail(error, insert.error());
    }
    Statement insert(writer_, sql::insertFrame);
    if (!insert.ok()) return fail(error, insert.error());
    for (const ReceivedFrame& frame : batch.frames) {
      if (!insert.bind(1, batchId) || !insert.bind(2, kind) || !insert.bind(3, frame.exchangeId) ||
          !insert.bind(4, frame.sourceMAC) || !insert.bind(5, frame.label) || !insert.bind(6, frame.frame) ||
          !insert.bind(7, frame.captured.unixSeconds) || !insert.bind(8, int64_t{frame.captured.nanoseconds}) ||
          !insert.bind(9, batch.receivedAt) || !insert.bind(10, joinAddressList(frame.interfaceAddresses)) ||
          !insert.bind(11, batch.sender) || insert.step() != SQLITE_DONE) {
        return fail(error, insert.error());
      }
      insert.reset();
    }
    return true;
  }

  template <typename Row>
  bool select(const char* text, const FrameSelection& selection, std::string& error, Row&& onRow) {
    std::lock_guard<std::mutex> lock(readMutex_);
    if (!readable(error)) return false;
    Statement query(reader_, text);
    std::optional<std::string> kind;
    if (selection.kind) kind = batchKindName(*selection.kind);
    if (!query.ok() || !query.bind(1, kind) || !query.bind(2, selection.exchangeId) ||
        !query.bind(3, selection.sourceMAC) || !query.bind(4, selection.from) || !query.bind(5, selection.to) ||
        !query.bind(6, selection.limit)) {
      return fail(error, query.error());
    }
    int status;
    while ((status = query.step()) == SQLITE_ROW) onRow(query);
    if (status != SQLITE_DONE) return fail(error, query.error());
    return true;
  }

  std::string path_;
  std::mutex writeMutex_;
  std::mutex readMutex_;
  sqlite3* writer_ = nullptr;
  sqlite3* reader_ = nullptr;
  int64_t version_ = 0;
};

}  // namespace

std::unique_ptr<Store> openSQLiteStore(const std::string& path, std::string& error) {
  auto store = std::make_unique<SQLiteStore>(path);
  if (!store->open(error)) return nullptr;
  return store;
}

}  // namespace ixsentry::receiver
