// The PostgreSQL store, for a fleet of daemons posting to one receiver. The
// schema and the statements are the SQLite store's; only the connection
// handling differs, and frames are written with COPY rather than one insert
// each. Writes and reads use separate connections, the reading
// one in read-only mode, so nothing the web view runs can change the data.
#include <libpq-fe.h>

#include <algorithm>
#include <ctime>
#include <mutex>

#include "receiver/store/schema.h"
#include "receiver/store/store.h"
#include "receiver/store/store_rows.h"
#include "common/url_redaction.h"

namespace ixsentry::receiver {
namespace {

// Any number; all receivers sharing one database use it to take turns at
// migrating the schema.
constexpr const char* migrationLock = "SELECT pg_advisory_xact_lock(7349816238)";

// The parameters of a statement, each text, an integer or NULL, all sent in
// text form.
class Parameters {
 public:
  Parameters& text(std::string value) {
    values_.push_back(std::move(value));
    present_.push_back(true);
    return *this;
  }
  Parameters& integer(int64_t value) { return text(std::to_string(value)); }
  Parameters& null() {
    values_.emplace_back();
    present_.push_back(false);
    return *this;
  }
  template <typename T>
  Parameters& optional(const std::optional<T>& value) {
    if (!value) return null();
    if constexpr (std::is_same_v<T, std::string>) return text(*value);
    else return integer(*value);
  }

  PGresult* run(PGconn* connection, const char* statement) const {
    std::vector<const char*> pointers;
    std::vector<int> lengths;
    for (size_t i = 0; i < values_.size(); ++i) {
      pointers.push_back(present_[i] ? values_[i].data() : nullptr);
      lengths.push_back(static_cast<int>(values_[i].size()));
    }
    return PQexecParams(connection, statement, static_cast<int>(values_.size()), nullptr, pointers.data(),
                        lengths.data(), nullptr, 0);
  }

 private:
  std::vector<std::string> values_;
  std::vector<bool> present_;
  std::vector<int> binary_;
};

class QueryResult {
 public:
  explicit QueryResult(PGresult* result) : result_(result) {}
  ~QueryResult() { PQclear(result_); }
  QueryResult(const QueryResult&) = delete;
  QueryResult& operator=(const QueryResult&) = delete;

  bool ok() const {
    const ExecStatusType status = PQresultStatus(result_);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  }
  std::string error() const {
    std::string message = result_ ? PQresultErrorMessage(result_) : "out of memory";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    return message;
  }
  PGresult* get() const { return result_; }
  int rows() const { return PQntuples(result_); }
  int64_t integer(int row, int column) const { return std::stoll(PQgetvalue(result_, row, column)); }
  std::string text(int row, int column) const {
    return std::string(PQgetvalue(result_, row, column), static_cast<size_t>(PQgetlength(result_, row, column)));
  }
  std::vector<uint8_t> bytes(int row, int column) const {
    size_t length = 0;
    unsigned char* raw =
        PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(result_, row, column)), &length);
    std::vector<uint8_t> out(raw, raw + length);
    PQfreemem(raw);
    return out;
  }
  int64_t affected() const {
    const char* count = PQcmdTuples(result_);
    return count[0] == '\0' ? 0 : std::stoll(count);
  }

 private:
  PGresult* result_;
};

FrameSummary readSummary(const QueryResult& r, int row) {
  FrameSummary summary;
  summary.id = r.integer(row, 0);
  summary.kind = r.text(row, 1) == "unknown" ? BatchKind::Unknown : BatchKind::KnownBad;
  summary.exchangeId = r.integer(row, 2);
  summary.sourceMAC = r.text(row, 3);
  summary.label = r.text(row, 4);
  summary.captured.unixSeconds = r.integer(row, 5);
  summary.captured.nanoseconds = static_cast<uint32_t>(r.integer(row, 6));
  summary.receivedAt = r.integer(row, 7);
  summary.length = r.integer(row, 8);
  summary.sender = r.text(row, 9);
  return summary;
}

StoredFrame readStoredFrame(const QueryResult& r, int row) {
  StoredFrame stored;
  stored.summary = readSummary(r, row);
  stored.frame = r.bytes(row, 10);
  stored.interfaceAddresses = splitAddressList(r.text(row, 11));
  return stored;
}

// Rows are sent to the server in pieces of about this size.
constexpr size_t copyChunkBytes = 1 << 20;

// COPY into the columns the frame insert names, in its order.
std::string copyFrames() {
  const std::string insert = sql::insertFrame;
  const size_t open = insert.find('(');
  const size_t close = insert.find(')', open);
  return "COPY frames " + insert.substr(open, close - open + 1) + " FROM STDIN";
}

// A value in COPY's text form: backslash, tab, newline and carriage return
// are escaped; nothing else is special.
void appendCopyText(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
}

// One row with the columns of sql::insertFrame, in COPY's text form. Bytes
// are bytea hex ("\x0a1b..."), whose backslash COPY wants doubled.
void appendCopyRow(std::string& out, int64_t batchId, const std::string& kind, const ReceivedFrame& frame,
                   int64_t receivedAt, const std::string& sender) {
  static constexpr char hex[] = "0123456789abcdef";
  auto field = [&out](std::string_view text) {
    appendCopyText(out, text);
    out += '\t';
  };
  auto number = [&out](int64_t value) {
    out += std::to_string(value);
    out += '\t';
  };
  number(batchId);
  field(kind);
  number(frame.exchangeId);
  field(frame.sourceMAC);
  field(frame.label);
  out += "\\\\x";
  for (uint8_t byte : frame.frame) {
    out += hex[byte >> 4];
    out += hex[byte & 0x0f];
  }
  out += '\t';
  number(frame.captured.unixSeconds);
  number(frame.captured.nanoseconds);
  number(receivedAt);
  field(joinAddressList(frame.interfaceAddresses));
  appendCopyText(out, sender);
  out += '\n';
}

class PostgresStore final : public Store {
 public:
  explicit PostgresStore(std::string url) : url_(std::move(url)) {}
  ~PostgresStore() override {
    if (writer_) PQfinish(writer_);
    if (reader_) PQfinish(reader_);
  }

  Result<void> open() {
    if (auto connected = connect(writer_, false); !connected) return connected;
    return connect(reader_, true);
  }

  Result<void> migrate() override {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (auto begun = begin(); !begun) return begun;
    Result<int64_t> newest = finish(migrateInTransaction());
    if (!newest) return std::unexpected(newest.error());
    version_ = *newest;
    return {};
  }

  int64_t schemaVersion() override {
    std::lock_guard<std::mutex> lock(writeMutex_);
    return version_;
  }

  Result<void> storeBatch(const ReceivedBatch& batch) override {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (auto begun = begin(); !begun) return begun;
    return finish(insertBatch(batch));
  }

  Result<int64_t> prune(int64_t receivedBefore) override {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (auto begun = begin(); !begun) return std::unexpected(begun.error());
    return finish(deleteReceivedBefore(receivedBefore));
  }

  Result<std::vector<Offender>> offenders(std::optional<int64_t> exchangeId, int64_t from, int64_t to) override {
    std::lock_guard<std::mutex> lock(readMutex_);
    if (auto ready = usable(reader_, true); !ready) return std::unexpected(ready.error());
    QueryResult r(Parameters().optional(exchangeId).integer(from).integer(to).run(reader_, sql::offenders));
    if (!r.ok()) return fail(r.error());
    std::vector<OffenderLabelRow> rows;
    for (int row = 0; row < r.rows(); ++row) {
      rows.push_back({r.integer(row, 0), r.text(row, 1), r.text(row, 2), r.integer(row, 3), r.integer(row, 4),
                      r.integer(row, 5)});
    }
    return groupOffenders(rows);
  }

  Result<std::vector<FrameSummary>> frames(const FrameSelection& selection) override {
    std::vector<FrameSummary> out;
    if (auto done = select(sql::frameSummaries, selection,
                           [&](const QueryResult& r, int row) { out.push_back(readSummary(r, row)); });
        !done) {
      return std::unexpected(done.error());
    }
    return out;
  }

  Result<std::vector<StoredFrame>> frameContents(const FrameSelection& selection) override {
    std::vector<StoredFrame> out;
    if (auto done = select(sql::frameContents, selection,
                           [&](const QueryResult& r, int row) { out.push_back(readStoredFrame(r, row)); });
        !done) {
      return std::unexpected(done.error());
    }
    return out;
  }

  Result<std::optional<StoredFrame>> frame(int64_t id) override {
    std::lock_guard<std::mutex> lock(readMutex_);
    if (auto ready = usable(reader_, true); !ready) return std::unexpected(ready.error());
    QueryResult r(Parameters().integer(id).run(reader_, sql::oneFrame));
    if (!r.ok()) return fail(r.error());
    if (r.rows() == 0) return std::nullopt;
    return readStoredFrame(r, 0);
  }

  Result<StoreTotals> totals() override {
    std::lock_guard<std::mutex> lock(readMutex_);
    if (auto ready = usable(reader_, true); !ready) return std::unexpected(ready.error());
    QueryResult r(PQexec(reader_, sql::totals));
    if (!r.ok() || r.rows() != 1) return fail(r.error());
    return StoreTotals{r.integer(0, 0), r.integer(0, 1)};
  }

 private:
  // libpq's messages name host, port and user but not the password; they
  // pass through the redaction all the same, in case one quotes the URL.
  std::string clean(const std::string& message) const { return redactURLIn(message, url_); }

  Result<void> connect(PGconn*& connection, bool readOnly) {
    if (connection) PQfinish(connection);
    connection = PQconnectdb(url_.c_str());
    if (connection == nullptr || PQstatus(connection) != CONNECTION_OK) {
      std::string message = connection ? PQerrorMessage(connection) : "out of memory";
      while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
      return fail(clean(message));
    }
    // Server notices ("relation already exists, skipping") are not errors
    // and would bypass the log.
    PQsetNoticeProcessor(connection, [](void*, const char*) {}, nullptr);
    if (readOnly) return command(connection, "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY");
    return {};
  }

  // Reconnects a connection that the server dropped.
  Result<void> usable(PGconn*& connection, bool readOnly) {
    if (connection != nullptr && PQstatus(connection) == CONNECTION_OK) return {};
    return connect(connection, readOnly);
  }

  Result<void> command(PGconn* connection, const char* text) {
    QueryResult r(PQexec(connection, text));
    if (!r.ok()) return fail(clean(r.error()));
    return {};
  }
  Result<void> command(PGconn* connection, const std::string& text) { return command(connection, text.c_str()); }

  // Begins a transaction on the writing connection, reconnecting it first if
  // the server dropped it.
  Result<void> begin() {
    if (auto ready = usable(writer_, false); !ready) return ready;
    return command(writer_, "BEGIN");
  }

  // Ends the transaction that begin() started: committed when `outcome`
  // holds a value, rolled back otherwise or when the commit fails.
  template <typename T>
  Result<T> finish(Result<T> outcome) {
    if (outcome) {
      if (auto committed = command(writer_, "COMMIT"); !committed) outcome = std::unexpected(committed.error());
    }
    if (!outcome) (void)command(writer_, "ROLLBACK");
    return outcome;
  }

  // Receivers sharing one database take turns: each takes the migration lock
  // first, so the later ones find the schema already up to date. Returns the
  // newest version applied.
  Result<int64_t> migrateInTransaction() {
    if (auto locked = command(writer_, migrationLock); !locked) return std::unexpected(locked.error());
    if (auto created = command(writer_, sql::createMigrationTable); !created) return std::unexpected(created.error());
    std::vector<int64_t> applied;
    {
      QueryResult versions(PQexec(writer_, sql::appliedVersions));
      if (!versions.ok()) return fail(versions.error());
      for (int row = 0; row < versions.rows(); ++row) applied.push_back(versions.integer(row, 0));
    }
    int64_t newest = applied.empty() ? 0 : applied.back();
    for (const Migration& migration : schemaMigrations()) {
      if (std::find(applied.begin(), applied.end(), migration.version) != applied.end()) continue;
      if (auto done = apply(migration); !done) {
        return fail("schema version " + std::to_string(migration.version) + ": " + done.error().message);
      }
      newest = std::max(newest, migration.version);
    }
    return newest;
  }

  Result<void> apply(const Migration& migration) {
    for (const std::string& statement : migration.statements) {
      if (auto done = command(writer_, inDialect(statement, postgresDialect)); !done) return done;
    }
    QueryResult record(
        Parameters().integer(migration.version).integer(std::time(nullptr)).run(writer_, sql::recordMigration));
    if (!record.ok()) return fail(record.error());
    return {};
  }

  Result<int64_t> deleteReceivedBefore(int64_t receivedBefore) {
    QueryResult frames(Parameters().integer(receivedBefore).run(writer_, sql::pruneFrames));
    if (!frames.ok()) return fail(frames.error());
    QueryResult batches(Parameters().integer(receivedBefore).run(writer_, sql::pruneBatches));
    if (!batches.ok()) return fail(batches.error());
    return frames.affected();
  }

  Result<void> insertBatch(const ReceivedBatch& batch) {
    const std::string kind = batchKindName(batch.kind);
    QueryResult inserted(Parameters()
                        .text(kind)
                        .text(batch.sender)
                        .integer(batch.receivedAt)
                        .integer(static_cast<int64_t>(batch.frames.size()))
                        .run(writer_, sql::insertBatch));
    if (!inserted.ok() || inserted.rows() != 1) return fail(clean(inserted.error()));
    const int64_t batchId = inserted.integer(0, 0);
    // The frames go in through COPY: one INSERT per row would cost a round
    // trip and a statement each, and COPY is the server's fastest way in.
    // Row triggers and constraints apply as they do to INSERT.
    QueryResult copying(PQexec(writer_, copyFrames().c_str()));
    if (PQresultStatus(copying.get()) != PGRES_COPY_IN) return fail(clean(copying.error()));
    std::string rows;
    bool sent = true;
    for (const ReceivedFrame& frame : batch.frames) {
      appendCopyRow(rows, batchId, kind, frame, batch.receivedAt, batch.sender);
      if (rows.size() >= copyChunkBytes) {
        sent = PQputCopyData(writer_, rows.data(), static_cast<int>(rows.size())) == 1;
        rows.clear();
        if (!sent) break;
      }
    }
    if (sent && !rows.empty()) sent = PQputCopyData(writer_, rows.data(), static_cast<int>(rows.size())) == 1;
    if (PQputCopyEnd(writer_, sent ? nullptr : "the batch could not be sent") != 1) {
      return fail(clean(PQerrorMessage(writer_)));
    }
    // The outcome of the COPY, then nothing more, before the next command.
    Result<void> outcome;
    for (PGresult* next; (next = PQgetResult(writer_)) != nullptr;) {
      QueryResult r(next);
      if (!r.ok() && outcome) outcome = fail(clean(r.error()));
    }
    return outcome;
  }

  template <typename Row>
  Result<void> select(const char* text, const FrameSelection& selection, Row&& onRow) {
    std::lock_guard<std::mutex> lock(readMutex_);
    if (auto ready = usable(reader_, true); !ready) return ready;
    std::optional<std::string> kind;
    if (selection.kind) kind = batchKindName(*selection.kind);
    QueryResult r(Parameters()
                 .optional(kind)
                 .optional(selection.exchangeId)
                 .optional(selection.sourceMAC)
                 .integer(selection.from)
                 .integer(selection.to)
                 .integer(selection.limit)
                 .run(reader_, text));
    if (!r.ok()) return fail(clean(r.error()));
    for (int row = 0; row < r.rows(); ++row) onRow(r, row);
    return {};
  }

  std::string url_;
  std::mutex writeMutex_;
  std::mutex readMutex_;
  PGconn* writer_ = nullptr;
  PGconn* reader_ = nullptr;
  int64_t version_ = 0;
};

}  // namespace

Result<std::unique_ptr<Store>> openPostgresStore(const std::string& url) {
  auto store = std::make_unique<PostgresStore>(url);
  if (auto opened = store->open(); !opened) return std::unexpected(opened.error());
  return store;
}

}  // namespace ixsentry::receiver
