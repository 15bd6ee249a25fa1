// The PostgreSQL store, for a fleet of daemons posting to one receiver. The
// schema and the statements are the SQLite store's; only the connection
// handling differs, and frames are written with COPY rather than one insert
// each. Writes use one connection; reads a small pool of others, in
// read-only mode, so nothing the web view runs can change the data and
// pages are read side by side.
#include <libpq-fe.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>

#include "common/url_redaction.h"
#include "receiver/store/batch_history.h"
#include "receiver/store/connection_pool.h"
#include "receiver/store/schema.h"
#include "receiver/store/sql_store.h"
#include "receiver/store/store.h"

namespace ixsentry::receiver {
namespace {

// Any number; all receivers sharing one database use it to take turns at
// migrating the schema.
constexpr const char* migrationLock = "SELECT pg_advisory_xact_lock(7349816238)";
// Likewise for adding a day's partition of the frames.
constexpr const char* partitionLock = "SELECT pg_advisory_xact_lock(7349816239)";

// The jobs receivers sharing one database take turns at, each a lock of the
// transaction that does it: its number ($1) and the schema the receivers
// use, so that installations in two schemas of one database do not wait
// for each other.
constexpr const char* waitForTurn =
    "SELECT 1 FROM (SELECT pg_advisory_xact_lock(CAST($1 AS INTEGER),"
    " hashtext(current_schema()))) t";
constexpr const char* tryTurn =
    "SELECT CASE WHEN pg_try_advisory_xact_lock(CAST($1 AS INTEGER), hashtext(current_schema())) THEN 1 ELSE 0 END";

// The partition of the frames received on the UTC day that starts at
// `day`: "frames_20261215".
std::string framesPartitionName(int64_t day) {
  const time_t seconds = static_cast<time_t>(day);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char name[32];
  std::strftime(name, sizeof name, "frames_%Y%m%d", &utc);
  return name;
}

// The day a partition named by framesPartitionName holds, or nothing for
// another name.
std::optional<int64_t> framesPartitionDay(const std::string& name) {
  std::tm utc{};
  if (name.size() != 15 || !name.starts_with("frames_")) return std::nullopt;
  if (!std::all_of(name.begin() + 7, name.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  const char* end = strptime(name.c_str() + 7, "%Y%m%d", &utc);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return static_cast<int64_t>(timegm(&utc));
}

// The partitions of the frames, by name.
constexpr const char* framesPartitions =
    "SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid"
    " WHERE i.inhparent = 'frames'::regclass";

// A statement's result, freed when it goes out of scope.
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
  int64_t affected() const {
    const char* count = PQcmdTuples(result_);
    return count[0] == '\0' ? 0 : std::stoll(count);
  }

 private:
  PGresult* result_;
};

// One row of a result, in the text form the server sends.
class ResultRow final : public Row {
 public:
  ResultRow(const QueryResult& result, int index) : result_(result.get()), index_(index) {}

  int64_t integer(int column) const override { return std::stoll(PQgetvalue(result_, index_, column)); }
  std::string text(int column) const override {
    return std::string(PQgetvalue(result_, index_, column), static_cast<size_t>(PQgetlength(result_, index_, column)));
  }
  std::vector<uint8_t> bytes(int column) const override {
    size_t length = 0;
    unsigned char* raw =
        PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(result_, index_, column)), &length);
    std::vector<uint8_t> out(raw, raw + length);
    PQfreemem(raw);
    return out;
  }
  bool isNull(int column) const override { return PQgetisnull(result_, index_, column) != 0; }

 private:
  const PGresult* result_;
  int index_;
};

// A statement's parameters in the text form the server is sent: numbers
// written out, null where a parameter is null.
struct TextParameters {
  explicit TextParameters(const std::vector<Parameter>& parameters)
      : numbers(parameters.size()), values(parameters.size(), nullptr) {
    for (size_t i = 0; i < parameters.size(); ++i) {
      if (const int64_t* number = std::get_if<int64_t>(&parameters[i])) {
        numbers[i] = std::to_string(*number);
        values[i] = numbers[i].c_str();
      } else if (const std::string* text = std::get_if<std::string>(&parameters[i])) {
        values[i] = text->c_str();
      }
    }
  }
  int count() const { return static_cast<int>(values.size()); }

  std::vector<std::string> numbers;
  std::vector<const char*> values;
};

// Runs `statement` with `parameters` bound to $1, $2, ..., all sent in text
// form.
PGresult* execute(PGconn* connection, const char* statement, const std::vector<Parameter>& parameters) {
  const TextParameters text(parameters);
  return PQexecParams(connection, statement, text.count(), nullptr, text.values.data(), nullptr, nullptr, 0);
}

// Sends `statement` with `parameters` as execute() does, without waiting
// for its result: for a pipeline.
bool send(PGconn* connection, const char* statement, const std::vector<Parameter>& parameters) {
  const TextParameters text(parameters);
  return PQsendQueryParams(connection, statement, text.count(), nullptr, text.values.data(), nullptr, nullptr, 0) == 1;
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
  // The frame is most of the row: its digits are written in place rather
  // than appended one by one.
  const size_t digitsAt = out.size();
  out.resize(digitsAt + 2 * frame.frame.size());
  char* digit = out.data() + digitsAt;
  for (uint8_t byte : frame.frame) {
    *digit++ = hex[byte >> 4];
    *digit++ = hex[byte & 0x0f];
  }
  out += '\t';
  number(frame.captured.unixSeconds);
  number(frame.captured.nanoseconds);
  number(receivedAt);
  field(joinAddressList(frame.interfaceAddresses));
  appendCopyText(out, sender);
  out += '\n';
}

class PostgresStore final : public SQLStore {
 public:
  explicit PostgresStore(std::string url) : url_(std::move(url)) {}
  ~PostgresStore() override {
    if (writer_) PQfinish(writer_);
    readers_.closeAll(PQfinish);
  }

  // The writing connection and one reading connection; the other readers
  // connect as the web view needs them.
  Result<void> open() {
    if (Result<void> connected = connect(writer_, false); !connected) return connected;
    ConnectionPool<PGconn>::Lease reader = readers_.borrow();
    return connect(reader.connection(), true);
  }

  Result<void> migrate() override {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (Result<void> begun = begin(); !begun) return begun;
    Result<int64_t> newest = finish(migrateInTransaction());
    if (!newest) return std::unexpected(newest.error());
    version_ = *newest;
    return {};
  }

 private:
  Result<void> read(const char* statement, const std::vector<Parameter>& parameters,
                    const std::function<void(const Row&)>& onRow) override {
    ConnectionPool<PGconn>::Lease lease = readers_.borrow();
    PGconn*& reader = lease.connection();
    if (Result<void> ready = usable(reader, true); !ready) return ready;
    QueryResult r(execute(reader, statement, parameters));
    if (!r.ok()) return fail(clean(r.error()));
    for (int row = 0; row < r.rows(); ++row) onRow(ResultRow(r, row));
    return {};
  }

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
    PQsetNoticeProcessor(
        connection, [](void*, const char*) {}, nullptr);
    if (!readOnly) return {};
    // A reading connection that is not read-only is not kept.
    Result<void> set = command(connection, "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY");
    if (!set) {
      PQfinish(connection);
      connection = nullptr;
    }
    return set;
  }

  // Reconnects a connection that the server dropped.
  Result<void> usable(PGconn*& connection, bool readOnly) {
    if (connection != nullptr && PQstatus(connection) == CONNECTION_OK) return {};
    return connect(connection, readOnly);
  }

  // Each statement is parsed afresh (the unnamed statement): none is kept.
  bool keepsStatements() const override { return false; }

  Result<void> command(PGconn* connection, const char* text) {
    if (connection == writer_ && !held_.empty()) {
      Result<PGresult*> sent = onWriter(text, {});
      if (!sent) return std::unexpected(sent.error());
      QueryResult r(*sent);
      if (!r.ok()) return fail(clean(r.error()));
      return {};
    }
    QueryResult r(PQexec(connection, text));
    if (!r.ok()) return fail(clean(r.error()));
    return {};
  }

  // Reconnects the writing connection first if the server dropped it. The
  // BEGIN goes with the transaction's first statement.
  Result<void> begin() override {
    if (Result<void> ready = usable(writer_, false); !ready) return ready;
    held_.clear();
    held_.push_back({"BEGIN", {}});
    return {};
  }
  Result<void> run(const std::string& statement) override {
    // What a rollback would undo is not worth sending.
    if (statement == "ROLLBACK") held_.clear();
    if (writer_ == nullptr) return fail("the connection to the database was lost");
    return command(writer_, statement.c_str());
  }

  Result<int64_t> write(const char* statement, const std::vector<Parameter>& parameters) override {
    Result<PGresult*> sent = onWriter(statement, parameters);
    if (!sent) return std::unexpected(sent.error());
    QueryResult r(*sent);
    if (!r.ok()) return fail(clean(r.error()));
    return r.affected();
  }

  Result<void> writeLater(const char* statement, std::vector<Parameter> parameters) override {
    held_.push_back({statement, std::move(parameters)});
    // A long pipeline is sent before the server's answers to it could fill
    // the connection's buffers while its statements are still being sent.
    if (held_.size() < 64) return {};
    return sendHeld();
  }

  Result<void> writeQuery(const char* statement, const std::vector<Parameter>& parameters,
                          const std::function<void(const Row&)>& onRow) override {
    Result<PGresult*> sent = onWriter(statement, parameters);
    if (!sent) return std::unexpected(sent.error());
    QueryResult r(*sent);
    if (!r.ok()) return fail(clean(r.error()));
    for (int row = 0; row < r.rows(); ++row) onRow(ResultRow(r, row));
    return {};
  }

  // A statement on the writing connection, after the statements held back
  // (writeLater): those and it go in one pipeline, one round trip for all.
  // Its result; or the error of the first that failed, after which the
  // server skipped the rest.
  Result<PGresult*> onWriter(const char* statement, const std::vector<Parameter>& parameters) {
    if (writer_ == nullptr) return fail("the connection to the database was lost");
    if (held_.empty()) return execute(writer_, statement, parameters);
    std::vector<Held> held;
    held.swap(held_);
    if (PQenterPipelineMode(writer_) != 1) return fail(clean(PQerrorMessage(writer_)));
    bool sent = true;
    for (const Held& one : held) sent = sent && send(writer_, one.statement.c_str(), one.parameters);
    sent = sent && send(writer_, statement, parameters) && PQpipelineSync(writer_) == 1;
    std::string error;
    PGresult* last = nullptr;
    if (sent) {
      // Each statement's result, then a null; then the end of the pipeline.
      for (size_t i = 0; i <= held.size(); ++i) {
        PGresult* result = PQgetResult(writer_);
        while (PGresult* more = PQgetResult(writer_)) PQclear(more);
        const ExecStatusType status = PQresultStatus(result);
        if (error.empty() && result == nullptr) {
          error = PQerrorMessage(writer_);
        } else if (error.empty() && status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
          error = PQresultErrorMessage(result);
        }
        if (i == held.size() && error.empty()) {
          last = result;
        } else {
          PQclear(result);
        }
      }
      PQclear(PQgetResult(writer_));
    } else {
      error = PQerrorMessage(writer_);
    }
    // A connection left in pipeline mode takes no other statement: it is
    // dropped, and the next transaction connects afresh.
    if (PQexitPipelineMode(writer_) != 1) {
      PQclear(last);
      PQfinish(writer_);
      writer_ = nullptr;
      return fail(clean(error.empty() ? "the statements could not be sent" : error));
    }
    if (!error.empty()) {
      while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
      return fail(clean(error));
    }
    return last;
  }

  // The statements held back, sent now.
  Result<void> sendHeld() {
    if (held_.empty()) return {};
    Held last = std::move(held_.back());
    held_.pop_back();
    Result<PGresult*> sent = onWriter(last.statement.c_str(), last.parameters);
    if (!sent) return std::unexpected(sent.error());
    QueryResult r(*sent);
    if (!r.ok()) return fail(clean(r.error()));
    return {};
  }

  Result<bool> takeTurn(SharedJob job) override {
    const int64_t number = sharedJobLock(job);
    bool turn = false;
    Result<void> asked = writeQuery(waitsForTurn(job) ? waitForTurn : tryTurn, {number},
                                    [&turn](const Row& row) { turn = row.integer(0) == 1; });
    if (!asked) return std::unexpected(asked.error());
    return turn;
  }

  // Receivers sharing one database take turns: each takes the migration lock
  // first, so the later ones find the schema already up to date. Returns the
  // newest version applied.
  Result<int64_t> migrateInTransaction() {
    if (Result<void> locked = command(writer_, migrationLock); !locked) return std::unexpected(locked.error());
    return applyPending(postgresDialect, false);
  }

  // The frames go into a partition per day of receipt, made when a day's
  // first batch arrives, in a transaction of its own so that the batch's
  // transaction never holds the lock that making one takes. Receivers
  // sharing a database take turns; the one that comes second finds it made.
  Result<void> prepareBatch(const ReceivedBatch& batch) override {
    const int64_t day = dayStart(batch.receivedAt);
    if (partitions_.count(day)) return {};
    if (Result<void> ready = usable(writer_, false); !ready) return ready;
    if (Result<void> begun = command(writer_, "BEGIN"); !begun) return begun;
    Result<void> made = command(writer_, partitionLock);
    if (made) {
      const std::string create = "CREATE TABLE IF NOT EXISTS " + framesPartitionName(day) +
                                 " PARTITION OF frames FOR VALUES FROM (" + std::to_string(day) + ") TO (" +
                                 std::to_string(day + 86400) + ")";
      made = command(writer_, create.c_str());
    }
    made = finish(std::move(made));
    if (made) partitions_.insert(day);
    return made;
  }

  // Whole days of frames go by dropping their partitions, one a step; what
  // is left before `receivedBefore` is deleted row by row from the one
  // partition it lies in.
  Result<PruneProgress> deleteSomeFrames(int64_t receivedBefore, int64_t limit) override {
    if (Result<void> sent = sendHeld(); !sent) return std::unexpected(sent.error());
    QueryResult listed(PQexec(writer_, framesPartitions));
    if (!listed.ok()) return fail(clean(listed.error()));
    for (int row = 0; row < listed.rows(); ++row) {
      const std::string name = ResultRow(listed, row).text(0);
      std::optional<int64_t> day = framesPartitionDay(name);
      if (!day || *day + 86400 > receivedBefore) continue;
      const std::string count = "SELECT COUNT(*) FROM " + name;
      QueryResult counted(PQexec(writer_, count.c_str()));
      if (!counted.ok() || counted.rows() != 1) return fail(clean(counted.error()));
      const int64_t deleted = ResultRow(counted, 0).integer(0);
      if (Result<void> dropped = command(writer_, ("DROP TABLE " + name).c_str()); !dropped) {
        return std::unexpected(dropped.error());
      }
      partitions_.erase(*day);
      return PruneProgress{deleted, false};
    }
    Result<int64_t> rest = write(sql::pruneSomeFrames, {receivedBefore, limit});
    if (!rest) return std::unexpected(rest.error());
    if (*rest >= limit) return PruneProgress{*rest, false};
    if (Result<int64_t> lags = write(sql::pruneReceiptLags, {dayStart(receivedBefore)}); !lags) {
      return std::unexpected(lags.error());
    }
    return PruneProgress{*rest, true};
  }

  Result<std::optional<ReceiptLags>> receiptLags() override {
    std::optional<ReceiptLags> lags;
    Result<void> done = read(sql::receiptLags, {}, [&lags](const Row& row) {
      // No day of frames yet: nothing to read, and any range finds it.
      lags = row.isNull(0) ? ReceiptLags{} : ReceiptLags{row.integer(0), row.integer(1)};
    });
    if (!done) return std::unexpected(done.error());
    if (!lags) return fail("the receipt lag query returned no row");
    return lags;
  }

  Result<void> insertFrames(int64_t batchId, const ReceivedBatch& batch,
                            std::span<const ReceivedFrame> frames) override {
    if (Result<void> sent = sendHeld(); !sent) return sent;
    const std::string kind = batchKindName(batch.kind);
    // The frames go in through COPY: one INSERT per row would cost a round
    // trip and a statement each, and COPY is the server's fastest way in.
    // Row triggers and constraints apply as they do to INSERT.
    QueryResult copying(PQexec(writer_, copyFrames().c_str()));
    if (PQresultStatus(copying.get()) != PGRES_COPY_IN) return fail(clean(copying.error()));
    std::string rows;
    bool sent = true;
    for (const ReceivedFrame& frame : frames) {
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
    // Another receiver may have dropped the day's partition; the next try
    // makes it again.
    if (!outcome) {
      partitions_.erase(dayStart(batch.receivedAt));
      return outcome;
    }
    if (frames.empty()) return outcome;
    int64_t earliest = INT64_MAX, latest = INT64_MIN;
    for (const ReceivedFrame& frame : frames) {
      earliest = std::min(earliest, batch.receivedAt - frame.captured.unixSeconds);
      latest = std::max(latest, batch.receivedAt - frame.captured.unixSeconds);
    }
    return writeLater(sql::addReceiptLags, {dayStart(batch.receivedAt), earliest, latest});
  }

  std::string url_;
  // The days whose partition of the frames is known to exist, under
  // writeMutex_.
  std::set<int64_t> partitions_;
  PGconn* writer_ = nullptr;
  // Statements on the writer whose outcome nobody has asked for yet, in
  // order (under writeMutex_).
  struct Held {
    std::string statement;
    std::vector<Parameter> parameters;
  };
  std::vector<Held> held_;
  // Each reading connection is a server process: eight let pages be read
  // side by side without taking many of the server's connections.
  ConnectionPool<PGconn> readers_{8};
};

}  // namespace

Result<std::unique_ptr<Store>> openPostgresStore(const std::string& url) { return openBackend<PostgresStore>(url); }

}  // namespace ixsentry::receiver
