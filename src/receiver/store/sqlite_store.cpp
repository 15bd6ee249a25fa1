// The SQLite store: one database file in WAL mode, so the web view reads
// while batches are written. Writes go through one connection under a lock;
// reads use a small pool of connections opened read-only, so nothing the
// web view runs can change the data, and pages are read side by side.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "receiver/store/connection_pool.h"
#include "receiver/store/schema.h"
#include "receiver/store/sql_store.h"
#include "receiver/store/store.h"

namespace ixsentry::receiver {
namespace {

class Statement final : public Row {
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
  // A frame is bound where it lies (SQLITE_STATIC): it outlives the step
  // that writes it and the reset that unbinds it, and a largest pcap batch's
  // frames would otherwise each be copied once more on the way in.
  bool bind(int index, const FrameBytes& value) {
    return sqlite3_bind_blob(statement_, index, value.empty() ? "" : static_cast<const void*>(value.data()),
                             static_cast<int>(value.size()), SQLITE_STATIC) == SQLITE_OK;
  }
  bool bind(int index, std::monostate) { return sqlite3_bind_null(statement_, index) == SQLITE_OK; }
  // $1, $2, ... in order.
  bool bind(const std::vector<Parameter>& parameters) {
    for (size_t i = 0; i < parameters.size(); ++i) {
      const int index = static_cast<int>(i) + 1;
      if (!std::visit([&](const auto& value) { return bind(index, value); }, parameters[i])) return false;
    }
    return true;
  }

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(statement_); }
  bool reset() {
    sqlite3_clear_bindings(statement_);
    return sqlite3_reset(statement_) == SQLITE_OK;
  }

  int64_t integer(int column) const override { return sqlite3_column_int64(statement_, column); }
  std::string text(int column) const override {
    const unsigned char* value = sqlite3_column_text(statement_, column);
    return value == nullptr ? std::string()
                            : std::string(reinterpret_cast<const char*>(value),
                                          static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
  }
  std::vector<uint8_t> bytes(int column) const override {
    const auto* value = static_cast<const uint8_t*>(sqlite3_column_blob(statement_, column));
    const int size = sqlite3_column_bytes(statement_, column);
    return value == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(value, value + size);
  }
  bool isNull(int column) const override { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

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

// The writer's page cache; see SQLiteStore::open.
constexpr const char* writerCache = "PRAGMA cache_size=-65536";

class SQLiteStore final : public SQLStore {
 public:
  explicit SQLiteStore(std::string path) : path_(std::move(path)) {}
  ~SQLiteStore() override {
    writerStatements_.clear();
    readers_.closeAll(sqlite3_close_v2);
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
    for (const char* pragma :
         {"PRAGMA synchronous=FULL", "PRAGMA foreign_keys=ON", writerCache, "PRAGMA wal_autocheckpoint=10000"}) {
      if (Result<void> done = execute(writer_, pragma); !done) return done;
    }
    return {};
  }

  Result<void> migrate() override {
    std::lock_guard<std::mutex> lock(writeMutex_);
    // Each migration commits on its own: one that fails leaves those before
    // it applied.
    Result<int64_t> newest = applyPending(sqliteDialect, true);
    if (!newest) return std::unexpected(newest.error());
    version_ = *newest;
    // One reading connection now, so that a database that cannot be read
    // is known at startup; the others open as the web view needs them.
    ConnectionPool<sqlite3>::Lease reader = readers_.borrow();
    if (Result<void> opened = openReader(reader.connection()); !opened) return opened;
    migrated_ = true;
    return {};
  }

 private:
  Result<void> read(const char* text, const std::vector<Parameter>& parameters,
                    const std::function<void(const Row&)>& onRow) override {
    // The reading connections open once the schema exists (after migrate).
    if (!migrated_) return fail("the database schema has not been set up");
    ConnectionPool<sqlite3>::Lease lease = readers_.borrow();
    sqlite3*& reader = lease.connection();
    if (Result<void> opened = openReader(reader); !opened) return opened;
    Statement query(reader, text);
    if (!query.ok() || !query.bind(parameters)) return fail(query.error());
    int status;
    while ((status = query.step()) == SQLITE_ROW) onRow(query);
    if (status != SQLITE_DONE) return fail(query.error());
    return {};
  }

  // Opens a reading connection in `reader` unless one is open there.
  Result<void> openReader(sqlite3*& reader) {
    if (reader != nullptr) return {};
    if (sqlite3_open_v2(path_.c_str(), &reader, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      std::string error =
          "cannot open " + path_ + " for reading: " + (reader ? sqlite3_errmsg(reader) : "out of memory");
      sqlite3_close_v2(reader);
      reader = nullptr;
      return fail(std::move(error));
    }
    sqlite3_busy_timeout(reader, 10000);
    // The overview of a long window reads every day of the history in it,
    // megabytes of pages; its grouping sorts in memory. The pages share
    // such reads for a few seconds (ReadCache), so a page cache per
    // connection saves little over the system's own: 4 MB each, with the
    // writer's 64 MB, keeps the caches under 100 MB however many pages are
    // read at once.
    for (const char* pragma : {"PRAGMA query_only=ON", "PRAGMA cache_size=-4096", "PRAGMA temp_store=MEMORY"}) {
      if (Result<void> done = execute(reader, pragma); !done) {
        sqlite3_close_v2(reader);
        reader = nullptr;
        return done;
      }
    }
    return {};
  }

  // A large batch is one of the largest uploads, and while it is stored the
  // bodies of a few more may be held beside it: the writer's cache of 64 MB
  // would fill with the pages of its frames (appended, so of no use to the
  // next batch) and add its full size to what those bodies hold. So the
  // writer keeps 16 MB meanwhile (shrinking frees the rest at once), and
  // the 64 MB again afterwards, which the daemons' batches fill as they go.
  void largeBatchBegins() override { (void)execute(writer_, "PRAGMA cache_size=-16384"); }
  void largeBatchEnded() override { (void)execute(writer_, writerCache); }

  Result<void> begin() override { return execute(writer_, "BEGIN IMMEDIATE"); }
  Result<void> run(const std::string& statement) override { return execute(writer_, statement); }

  Result<int64_t> write(const char* text, const std::vector<Parameter>& parameters) override {
    Result<Statement*> statement = prepared(text);
    if (!statement) return std::unexpected(statement.error());
    Statement& write = **statement;
    const bool done = write.bind(parameters) && write.step() == SQLITE_DONE;
    std::string error = done ? std::string() : write.error();
    write.reset();
    if (!done) return fail(std::move(error));
    return sqlite3_changes64(writer_);
  }

  Result<void> writeQuery(const char* text, const std::vector<Parameter>& parameters,
                          const std::function<void(const Row&)>& onRow) override {
    Result<Statement*> statement = prepared(text);
    if (!statement) return std::unexpected(statement.error());
    Statement& query = **statement;
    int status = query.bind(parameters) ? SQLITE_ROW : SQLITE_ERROR;
    while (status == SQLITE_ROW && (status = query.step()) == SQLITE_ROW) onRow(query);
    std::string error = status == SQLITE_DONE ? std::string() : query.error();
    query.reset();
    if (status != SQLITE_DONE) return fail(std::move(error));
    return {};
  }

  // The writer's statements are prepared once each: every batch runs the
  // same few, and preparing costs more than running them. Statements over
  // many rows differ by their row count; the cache starts afresh should
  // those ever pile up.
  Result<Statement*> prepared(const char* text) {
    if (writerStatements_.size() > 256) writerStatements_.clear();
    std::unique_ptr<Statement>& statement = writerStatements_[text];
    if (!statement) {
      statement = std::make_unique<Statement>(writer_, text);
      if (!statement->ok()) {
        std::string error = statement->error();
        statement.reset();
        return fail(std::move(error));
      }
    }
    return statement.get();
  }

  Result<void> insertFrames(int64_t batchId, const ReceivedBatch& batch,
                            std::span<const ReceivedFrame> frames) override {
    const std::string kind = batchKindName(batch.kind);
    // One prepared statement for every frame, its values bound in place.
    Result<Statement*> statement = prepared(sql::insertFrame);
    if (!statement) return std::unexpected(statement.error());
    Statement& insert = **statement;
    for (const ReceivedFrame& frame : frames) {
      if (!insert.bind(1, batchId) || !insert.bind(2, kind) || !insert.bind(3, frame.exchangeId) ||
          !insert.bind(4, frame.sourceMAC) || !insert.bind(5, frame.label) || !insert.bind(6, frame.frame) ||
          !insert.bind(7, frame.captured.unixSeconds) || !insert.bind(8, int64_t{frame.captured.nanoseconds}) ||
          !insert.bind(9, batch.receivedAt) || !insert.bind(10, joinAddressList(frame.interfaceAddresses)) ||
          !insert.bind(11, batch.sender) || insert.step() != SQLITE_DONE) {
        std::string error = insert.error();
        insert.reset();
        return fail(std::move(error));
      }
      insert.reset();
    }
    return {};
  }

  std::string path_;
  std::map<std::string, std::unique_ptr<Statement>, std::less<>> writerStatements_;
  sqlite3* writer_ = nullptr;
  // As many connections as pages read at once: each reads at a core's
  // speed, and eight keep a quick page from waiting behind slow ones
  // without the page caches growing past the memory the receiver may take.
  static constexpr size_t readerCount = 8;
  ConnectionPool<sqlite3> readers_{readerCount};
  std::atomic<bool> migrated_ = false;
};

}  // namespace

Result<std::unique_ptr<Store>> openSQLiteStore(const std::string& path) { return openBackend<SQLiteStore>(path); }

}  // namespace ixsentry::receiver
