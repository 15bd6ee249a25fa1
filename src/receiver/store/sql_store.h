// What the SQLite and the PostgreSQL store share beyond the schema and its
// statements: how a result row becomes a stored record, and every operation
// that runs alike on both. A backend brings its connections: a way to run a
// statement, and a look at the columns of a row.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "receiver/store/batch_history.h"
#include "receiver/store/schema.h"
#include "receiver/store/store.h"

namespace ixsentry::receiver {

// A sum of withheld counts read as its millions and the rest: the whole, or
// the largest integer where it would not fit. Each part alone cannot
// overflow in the database, whatever the counts a header gave.
inline int64_t withheldSum(int64_t millions, int64_t rest) {
  constexpr int64_t most = std::numeric_limits<int64_t>::max();
  if (millions > (most - rest) / 1'000'000) return most;
  return millions * 1'000'000 + rest;
}

// One row of a result, as the database hands it over. Columns count from 0.
class Row {
 public:
  virtual int64_t integer(int column) const = 0;
  virtual std::string text(int column) const = 0;
  virtual std::vector<uint8_t> bytes(int column) const = 0;
  virtual bool isNull(int column) const = 0;
  // An integer column that may be NULL.
  std::optional<int64_t> optionalInteger(int column) const {
    return isNull(column) ? std::nullopt : std::optional<int64_t>(integer(column));
  }

 protected:
  ~Row() = default;
};

// A value bound to a statement's $1, $2, ...: NULL, an integer or a text.
using Parameter = std::variant<std::monostate, int64_t, std::string>;

template <typename T>
Parameter orNull(const std::optional<T>& value) {
  if (!value) return std::monostate{};
  return *value;
}

// Interface addresses are kept in one column. Address texts never hold a
// blank (they are checked as address/length before they are stored), so a
// blank-separated list keeps them apart.
std::string joinAddressList(const std::vector<std::string>& addresses);

// The work that receivers sharing a database do one at a time.
enum class SharedJob {
  outboxClaims,   // waited for: a claim is short
  incidentSweep,  // the others skip their round
  memberNotices,
  retention,
  incidentWrites,  // waited for: what a batch reports and the sweep resolves
};

// Whether a receiver waits for its turn at `job` rather than skip it.
constexpr bool waitsForTurn(SharedJob job) {
  return job == SharedJob::outboxClaims || job == SharedJob::incidentWrites;
}

// The number of the PostgreSQL advisory lock that gives the turn at `job`,
// taken with the schema's (pg_advisory_xact_lock(number, schema hash)).
constexpr int32_t sharedJobLock(SharedJob job) { return 73498160 + static_cast<int32_t>(job); }

// A store over one of the two databases. What both do alike is written here
// once: the read side, over rows; storing a batch and pruning, each in one
// transaction; and applying a migration. A backend runs the statements.
class SQLStore : public Store {
 public:
  int64_t schemaVersion() final;
  Result<StoreOutcome> storeBatch(const ReceivedBatch& batch) final;
  Result<StoreOutcome> storeBatchInChunks(const ReceivedBatch& batch, const FrameProducer& produce) final;
  Result<int64_t> prune(int64_t receivedBefore) final;
  Result<PruneProgress> pruneStep(int64_t receivedBefore) final;
  Result<int64_t> pruneDigests(int64_t receivedBefore) final;
  Result<int64_t> pruneHistory(int64_t before) final;
  Result<PruneProgress> pruneHistoryStep(int64_t before) final;
  void setIncidentPolicy(IncidentPolicy policy) final;
  Result<int64_t> resolveQuietIncidents(int64_t now) final;
  Result<std::vector<Offender>> offenders(std::optional<int64_t> exchangeId, int64_t from, int64_t to) final;
  Result<int64_t> withheld(int64_t from, int64_t to) final;
  Result<std::vector<HistoryPoint>> history(const HistoryQuery& query) final;
  Result<std::vector<Incident>> incidents(const IncidentFilter& filter) final;
  Result<std::optional<IncidentDetail>> incident(int64_t id) final;
  Result<IncidentTotals> incidentTotals() final;
  Result<std::vector<IncidentTotals::OpenCount>> openIncidentCounts() final;
  Result<std::vector<FrameSummary>> frames(const FrameSelection& selection) final;
  Result<std::vector<StoredFrame>> frameContents(const FrameSelection& selection) final;
  Result<std::optional<StoredFrame>> frame(int64_t id) final;
  Result<StoreTotals> totals() final;
  Result<int64_t> withheldRecords(int64_t from, int64_t to) final;
  void setNotificationRouting(NotificationRouting routing) final;
  Result<int64_t> queueMemberNotifications(int64_t now) final;
  Result<std::vector<OutboxEntry>> dueNotifications(int64_t now, int64_t limit) final;
  Result<std::vector<OutboxEntry>> claimDelivery(const OutboxLease& lease, int64_t limit,
                                                 const ChooseDelivery& choose) final;
  Result<std::vector<OutboxEntry>> incidentNotifications(int64_t incidentId) final;
  Result<void> markDelivered(const std::vector<int64_t>& ids, int64_t at) final;
  Result<void> markAttemptFailed(const std::vector<int64_t>& ids, const std::string& owner,
                                 const DeliveryFailure& failure) final;
  Result<std::vector<SentMail>> mailsSentSince(int64_t since) final;
  Result<std::vector<ChannelCounts>> notificationCounts() final;
  Result<void> storeQuarantineRun(const QuarantineRun& run) final;
  Result<std::vector<StoredQuarantineRun>> quarantineRuns(std::optional<int64_t> asn, int64_t limit) final;
  Result<bool> addRemark(int64_t incidentId, const char* kind, const std::string& author, const std::string& text,
                         int64_t at) final;
  Result<int64_t> addSilence(const Silence& silence) final;
  Result<bool> endSilence(int64_t id, const std::string& by, int64_t now) final;
  Result<std::vector<Silence>> silences(int64_t now, int64_t limit) final;
  Result<std::vector<Silence>> silencesOf(int64_t incidentId, int64_t now) final;
  Result<OperatorTotals> operatorTotals(int64_t now) final;
  Result<void> endSession(const std::string& id, int64_t expires, int64_t now) final;
  Result<bool> sessionEnded(const std::string& id) final;
  // neighbour_store.cpp
  Result<NeighbourStoreOutcome> storeNeighbourMinute(const NeighbourMinute& minute) final;
  Result<std::vector<NeighbourClaimCount>> neighbourClaims(int64_t exchangeId, int64_t from, int64_t to) final;
  Result<std::vector<NeighbourQueryCount>> neighbourQueries(int64_t exchangeId, int64_t from, int64_t to) final;
  Result<std::vector<ProbeState>> probeStates(int64_t exchangeId) final;
  Result<std::vector<NeighbourFrameHour>> neighbourFrameHours(int64_t exchangeId, const std::vector<std::string>& macs,
                                                              int64_t from, int64_t to) final;
  Result<std::vector<int64_t>> neighbourExchanges(int64_t from, int64_t to) final;
  Result<RebuildProgress> rebuildIncidentsStep(const RebuildMemberOf& memberOf, int64_t limit, int64_t now) final;

 protected:
  // Runs `statement` on one of the reading connections, with `parameters`
  // bound to $1, $2, ... in order, and hands each row of its result to
  // `onRow`. Safe from any number of threads at once.
  virtual Result<void> read(const char* statement, const std::vector<Parameter>& parameters,
                            const std::function<void(const Row&)>& onRow) = 0;

  // The rest runs on the writing connection, with writeMutex_ held.
  // Begins a transaction.
  virtual Result<void> begin() = 0;
  // Runs a statement without parameters and without rows.
  virtual Result<void> run(const std::string& statement) = 0;
  // Runs a statement without rows; the number of rows it changed.
  virtual Result<int64_t> write(const char* statement, const std::vector<Parameter>& parameters) = 0;
  // Runs a statement without rows whose count nobody reads. A backend may
  // hold it back and send it with the next statement whose outcome is
  // read, in one round trip; its error then fails that one, and the
  // transaction all the same.
  virtual Result<void> writeLater(const char* statement, std::vector<Parameter> parameters);
  // Runs a statement and hands each row of its result to `onRow`.
  virtual Result<void> writeQuery(const char* statement, const std::vector<Parameter>& parameters,
                                  const std::function<void(const Row&)>& onRow) = 0;
  // Whether the writer keeps the statements it ran, prepared, for the next
  // time: then statements over many rows are made in few row counts.
  virtual bool keepsStatements() const { return true; }
  // Inserts the batch and its frames, inside the transaction storeBatch began.
  Result<void> insertBatch(const ReceivedBatch& batch);
  // Claims the batch's body digest in the transaction begun: false when it
  // was stored before (and nothing is to be written).
  Result<bool> claimDigest(const ReceivedBatch& batch);
  // Inserts the batch's row, saying it holds `frames` frames; its id.
  Result<int64_t> insertBatchRow(const ReceivedBatch& batch, int64_t frames);
  // Inserts frames of the batch whose row is `batchId`, in the same
  // transaction.
  virtual Result<void> insertFrames(int64_t batchId, const ReceivedBatch& batch,
                                    std::span<const ReceivedFrame> frames) = 0;
  // What a batch needs in place before its transaction begins (nothing by
  // default).
  virtual Result<void> prepareBatch(const ReceivedBatch& batch);
  // Deletes at most about `limit` of the frames received before
  // `receivedBefore`, inside the transaction pruneStep began; how many, and
  // whether none is left.
  virtual Result<PruneProgress> deleteSomeFrames(int64_t receivedBefore, int64_t limit);
  // Where frames are kept by the time they were received: how much later
  // than captured the stored ones arrived, at least and at most. Nothing
  // where reading by capture time alone is as good.
  struct ReceiptLags {
    int64_t earliest = 0;
    int64_t latest = 0;
  };
  virtual Result<std::optional<ReceiptLags>> receiptLags();

  // Around a large batch (one stored in chunks, or one whose frames come to
  // largeBatchFrameBytes or more: some of the largest uploads), under
  // writeMutex_ and outside its transaction: a backend whose page cache lies
  // in the receiver's own memory keeps it small meanwhile. Nothing by
  // default.
  virtual void largeBatchBegins() {}
  virtual void largeBatchEnded() {}
  static constexpr size_t largeBatchFrameBytes = 8 << 20;
  class LargeBatch {
   public:
    LargeBatch(SQLStore& store, bool large) : store_(large ? &store : nullptr) {
      if (store_) store_->largeBatchBegins();
    }
    LargeBatch(const LargeBatch&) = delete;
    LargeBatch& operator=(const LargeBatch&) = delete;
    ~LargeBatch() {
      if (store_) store_->largeBatchEnded();
    }

   private:
    SQLStore* store_;
  };

  // Inside a transaction begun: whether this receiver may do `job` now, held
  // until the transaction ends. Always on SQLite, where one receiver owns the
  // file.
  virtual Result<bool> takeTurn(SharedJob job);

  // `work` in a transaction of its own when it is this receiver's turn at
  // `job`; 0 (nothing done) when another receiver has it.
  template <typename Work>
  Result<int64_t> inTurn(SharedJob job, Work work) {
    if (Result<void> begun = begin(); !begun) return std::unexpected(begun.error());
    Result<bool> turn = takeTurn(job);
    if (!turn) return finish(Result<int64_t>(std::unexpected(turn.error())));
    if (!*turn) return finish(Result<int64_t>(0));
    return finish(work());
  }

  // Ends the transaction that begin() started: committed when `outcome`
  // holds a value, rolled back when it holds an error or when the commit
  // fails.
  template <typename T>
  Result<T> finish(Result<T> outcome) {
    if (outcome) {
      if (Result<void> committed = run("COMMIT"); !committed) outcome = std::unexpected(committed.error());
    }
    if (!outcome) (void)run("ROLLBACK");
    return outcome;
  }

  // Applies the migrations that schema_migrations does not list yet, oldest
  // first: each in a transaction of its own when `eachCommitted` (version_
  // then follows each commit), else all inside the transaction the caller
  // began. Returns the newest version listed or applied.
  Result<int64_t> applyPending(const Dialect& dialect, bool eachCommitted);

  std::mutex writeMutex_;
  int64_t version_ = 0;          // the newest schema version applied, under writeMutex_
  IncidentPolicy policy_;        // under writeMutex_
  NotificationRouting routing_;  // under writeMutex_

 private:
  // The batch's counts added to the history and its reports to the
  // incidents, in the transaction that stores its frames.
  Result<void> recordHistory(const ReceivedBatch& batch);
  // The same for a history summed up chunk by chunk, with the rules read
  // for it.
  Result<void> recordHistory(const ReceivedBatch& batch, const BatchHistory& history,
                             std::map<int64_t, ExchangeRules>& rules);
  // Each exchange LAN's rules once per batch, kept in `rules`: a policy
  // naming exchanges asks the member export for their names.
  const ExchangeRules& rulesOf(std::map<int64_t, ExchangeRules>& rules, int64_t exchangeId);
  AllowedFrames allowedBy(std::map<int64_t, ExchangeRules>& rules);
  // A sensor's minute added to its hour's counts; the hour's claims and
  // queries as stored so far; their history before `before` deleted (all
  // inside a transaction begun).
  Result<void> addNeighbourCounts(const NeighbourDocument& document);
  Result<NeighbourDocument> storedNeighbourHour(int64_t exchangeId, int64_t hour);
  Result<int64_t> pruneNeighbourHistory(int64_t before);
  Result<void> reportIncidents(const std::map<IncidentKey, IncidentReport>& reports, int64_t now,
                               const std::function<const ExchangeRules&(int64_t)>& rulesOf);
  // `statement` over `values`, a whole number of rows, in as few statements
  // as the databases' parameter limits allow; its result rows to `onRow`.
  Result<void> writeRows(const ManyRows& statement, const std::vector<Parameter>& values,
                         const std::function<void(const Row&)>& onRow = nullptr);
  // The statements of `migration` and its line in schema_migrations, inside
  // a transaction already begun.
  Result<void> apply(const Migration& migration, const Dialect& dialect);
  // Resolves what went quiet by `now`; how many incidents. Nothing while
  // incidents are still to be built from the frames of an upgraded
  // database, but for that building.
  Result<int64_t> resolveQuiet(int64_t now);
  // Whether incidents are still to be built from frames stored before them
  // (incident_rebuild.h); read from the database once, inside a transaction.
  Result<bool> rebuildPending();
  std::optional<bool> rebuildPending_;  // under writeMutex_
  // False while incidents of the past are built: their events tell nobody.
  bool notifyEvents_ = true;  // under writeMutex_
  // Whether a batch reported to incidents while they were still to be built,
  // so that one may have opened an incident whose past comes after it.
  bool reportedDuringRebuild_ = false;  // under writeMutex_
  // The event and the notifications it causes; `now` is when it is written.
  Result<void> addEvent(int64_t incident, int64_t at, const char* event, int64_t now);
  Result<void> queueEventNotifications(int64_t incident, int64_t at, const char* event, int64_t now);
  Result<void> queueNotification(const OutboxEntry& entry);
  // On the writing connection: whether a silence holds incident `incident`
  // at `now`, when nothing about it is to be sent.
  Result<bool> silencedNow(int64_t incident, int64_t now);
  // The operators' remarks on the incident merged into its events, and its
  // acknowledgement.
  Result<void> readRemarks(IncidentDetail& detail);

  // The statement of `statements` that selects frames (by receive time too
  // where frames are kept by receive time) and its parameters.
  Result<std::pair<const char*, std::vector<Parameter>>> selectFrames(const FrameSelection& selection,
                                                                      const sql::FrameStatements& statements);
  // The rows of `statement` gathered into one value by `addRow(records, row)`.
  template <typename Records, typename AddRow>
  Result<Records> gather(const char* statement, const std::vector<Parameter>& parameters, AddRow addRow);
};

// A backend's store made from `where` (a path, a URL) and opened.
template <typename Backend>
Result<std::unique_ptr<Store>> openBackend(const std::string& where) {
  auto store = std::make_unique<Backend>(where);
  if (auto opened = store->open(); !opened) return std::unexpected(opened.error());
  return store;
}

}  // namespace ixsentry::receiver
