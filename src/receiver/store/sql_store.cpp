#include "receiver/store/sql_store.h"

#include <algorithm>
#include <ctime>

namespace ixsentry::receiver {
namespace {

std::vector<std::string> splitAddressList(const std::string& joined) {
  std::vector<std::string> addresses;
  size_t from = 0;
  while (from < joined.size()) {
    size_t blank = joined.find(' ', from);
    if (blank == std::string::npos) blank = joined.size();
    if (blank > from) addresses.push_back(joined.substr(from, blank - from));
    from = blank + 1;
  }
  return addresses;
}

// The columns of sql::frameSummaries, which sql::frameContents and
// sql::oneFrame begin with.
FrameSummary readSummary(const Row& row) {
  FrameSummary summary;
  summary.id = row.integer(0);
  summary.kind = row.text(1) == batchKindName(BatchKind::Unknown) ? BatchKind::Unknown : BatchKind::KnownBad;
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

// The columns of sql::frameContents and sql::oneFrame.
StoredFrame readStoredFrame(const Row& row) {
  StoredFrame stored;
  stored.summary = readSummary(row);
  stored.frame = row.bytes(10);
  stored.interfaceAddresses = splitAddressList(row.text(11));
  return stored;
}

// A row of sql::offenders: one label of one source MAC on one exchange. The
// rows come ordered by exchange and MAC, so each either adds a label to the
// last offender or starts the next one.
void addOffenderLabel(std::vector<Offender>& offenders, const Row& row) {
  const int64_t exchangeId = row.integer(0);
  std::string sourceMAC = row.text(1);
  const int64_t count = row.integer(3);
  const int64_t firstSeen = row.integer(4);
  const int64_t lastSeen = row.integer(5);
  if (offenders.empty() || offenders.back().exchangeId != exchangeId || offenders.back().sourceMAC != sourceMAC) {
    Offender offender;
    offender.exchangeId = exchangeId;
    offender.sourceMAC = std::move(sourceMAC);
    offender.firstSeen = firstSeen;
    offender.lastSeen = lastSeen;
    offenders.push_back(std::move(offender));
  }
  Offender& offender = offenders.back();
  offender.labels.push_back({row.text(2), count});
  offender.count += count;
  offender.firstSeen = std::min(offender.firstSeen, firstSeen);
  offender.lastSeen = std::max(offender.lastSeen, lastSeen);
}

// a + b, held at the ends of the range: windows may run to the end of time.
int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

// $1 to $7 of the statements that select frames.
std::vector<Parameter> selectionParameters(const FrameSelection& selection) {
  Parameter kind;
  if (selection.kind) kind = std::string(batchKindName(*selection.kind));
  return {std::move(kind),
          orNull(selection.exchangeId),
          orNull(selection.sourceMAC),
          selection.from,
          selection.to,
          orNull(selection.label),
          selection.limit};
}

}  // namespace

std::string joinAddressList(const std::vector<std::string>& addresses) {
  std::string joined;
  for (const std::string& address : addresses) {
    if (!joined.empty()) joined += ' ';
    joined += address;
  }
  return joined;
}

int64_t SQLStore::schemaVersion() {
  std::lock_guard<std::mutex> lock(writeMutex_);
  return version_;
}

Result<StoreOutcome> SQLStore::storeBatch(const ReceivedBatch& batch) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  size_t frameBytes = 0;
  for (const ReceivedFrame& frame : batch.frames) frameBytes += frame.frame.size();
  const LargeBatch large(*this, frameBytes >= largeBatchFrameBytes);
  if (Result<void> ready = prepareBatch(batch); !ready) return std::unexpected(ready.error());
  if (Result<void> begun = begin(); !begun) return std::unexpected(begun.error());
  Result<bool> claimed = claimDigest(batch);
  if (!claimed) return finish(Result<StoreOutcome>(std::unexpected(claimed.error())));
  if (!*claimed) return finish(Result<StoreOutcome>(StoreOutcome::AlreadyStored));
  Result<void> inserted = insertBatch(batch);
  if (inserted) inserted = recordHistory(batch);
  if (!inserted) return finish(Result<StoreOutcome>(std::unexpected(inserted.error())));
  return finish(Result<StoreOutcome>(StoreOutcome::Stored));
}

Result<StoreOutcome> SQLStore::storeBatchInChunks(const ReceivedBatch& batch, const FrameProducer& produce) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  const LargeBatch large(*this, true);
  if (Result<void> ready = prepareBatch(batch); !ready) return std::unexpected(ready.error());
  if (Result<void> begun = begin(); !begun) return std::unexpected(begun.error());
  Result<bool> claimed = claimDigest(batch);
  if (!claimed) return finish(Result<StoreOutcome>(std::unexpected(claimed.error())));
  if (!*claimed) return finish(Result<StoreOutcome>(StoreOutcome::AlreadyStored));
  Result<int64_t> batchId = insertBatchRow(batch, 0);
  if (!batchId) return finish(Result<StoreOutcome>(std::unexpected(batchId.error())));
  // Only the chunk at hand and the history summed up so far are held: the
  // history grows with the (hour, MAC, label) keys, not with the frames.
  std::map<int64_t, ExchangeRules> rules;
  const AllowedFrames allowed = allowedBy(rules);
  BatchHistory history;
  int64_t frames = 0;
  Result<void> produced = produce([&](std::span<const ReceivedFrame> chunk) -> Result<void> {
    if (Result<void> inserted = insertFrames(*batchId, batch, chunk); !inserted) return inserted;
    addHistory(history, summarizeFrames(batch.kind, chunk, allowed));
    frames += static_cast<int64_t>(chunk.size());
    return {};
  });
  if (produced && frames > 0) {
    if (Result<int64_t> counted = write(sql::setBatchFrameCount, {frames, *batchId}); !counted) {
      produced = std::unexpected(counted.error());
    }
  }
  if (produced) produced = recordHistory(batch, history, rules);
  if (!produced) return finish(Result<StoreOutcome>(std::unexpected(produced.error())));
  return finish(Result<StoreOutcome>(StoreOutcome::Stored));
}

Result<bool> SQLStore::claimDigest(const ReceivedBatch& batch) {
  if (batch.bodyDigest.empty()) return true;
  // The digest's row goes in first, in the batch's transaction: a second
  // transaction with the same digest inserts nothing (on PostgreSQL it
  // waits for the first to commit or roll back), so one body is stored
  // once however many posts of it arrive together.
  Result<int64_t> claimed = write(sql::claimDigest, {batch.bodyDigest, batch.receivedAt});
  if (!claimed) return std::unexpected(claimed.error());
  return *claimed > 0;
}

Result<void> SQLStore::insertBatch(const ReceivedBatch& batch) {
  Result<int64_t> batchId = insertBatchRow(batch, static_cast<int64_t>(batch.frames.size()));
  if (!batchId) return std::unexpected(batchId.error());
  return insertFrames(*batchId, batch, batch.frames);
}

Result<int64_t> SQLStore::insertBatchRow(const ReceivedBatch& batch, int64_t frames) {
  std::optional<int64_t> id;
  Result<void> inserted =
      writeQuery(sql::insertBatch,
                 {std::string(batchKindName(batch.kind)), batch.sender, batch.receivedAt, frames, batch.withheld},
                 [&id](const Row& row) { id = row.integer(0); });
  if (!inserted) return std::unexpected(inserted.error());
  if (!id) return fail("the batch's row was inserted without an id");
  return *id;
}

Result<int64_t> SQLStore::pruneDigests(int64_t receivedBefore) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  return inTurn(SharedJob::retention, [&] { return write(sql::pruneDigests, {receivedBefore}); });
}

Result<int64_t> SQLStore::prune(int64_t receivedBefore) {
  int64_t deleted = 0;
  while (true) {
    Result<PruneProgress> step = pruneStep(receivedBefore);
    if (!step) return std::unexpected(step.error());
    deleted += step->deleted;
    if (step->finished) return deleted;
  }
}

Result<PruneProgress> SQLStore::pruneStep(int64_t receivedBefore) {
  // A step of 5,000 frames takes the writer for a few tens of milliseconds;
  // batches come after their frames, when deleting one deletes little else.
  constexpr int64_t framesPerStep = 5000;
  constexpr int64_t batchesPerStep = 500;
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (Result<void> begun = begin(); !begun) return std::unexpected(begun.error());
  // Receivers sharing a database take turns at retention: one that finds
  // another at it leaves the round to that one.
  Result<bool> turn = takeTurn(SharedJob::retention);
  if (!turn) return finish(Result<PruneProgress>(std::unexpected(turn.error())));
  if (!*turn) return finish(Result<PruneProgress>(PruneProgress{0, true}));
  Result<PruneProgress> step = deleteSomeFrames(receivedBefore, framesPerStep);
  if (step && step->finished) {
    Result<int64_t> batches = write(sql::pruneSomeBatches, {receivedBefore, batchesPerStep});
    if (!batches)
      step = std::unexpected(batches.error());
    else
      step->finished = *batches < batchesPerStep;
  }
  return finish(std::move(step));
}

Result<void> SQLStore::writeLater(const char* statement, std::vector<Parameter> parameters) {
  Result<int64_t> written = write(statement, parameters);
  if (!written) return std::unexpected(written.error());
  return {};
}

Result<void> SQLStore::prepareBatch(const ReceivedBatch&) { return {}; }

Result<std::optional<SQLStore::ReceiptLags>> SQLStore::receiptLags() { return std::nullopt; }

Result<bool> SQLStore::takeTurn(SharedJob) { return true; }

Result<PruneProgress> SQLStore::deleteSomeFrames(int64_t receivedBefore, int64_t limit) {
  Result<int64_t> deleted = write(sql::pruneSomeFrames, {receivedBefore, limit});
  if (!deleted) return std::unexpected(deleted.error());
  return PruneProgress{*deleted, *deleted < limit};
}

Result<void> SQLStore::apply(const Migration& migration, const Dialect& dialect) {
  for (const std::string& statement : migration.statements) {
    const std::string text = inDialect(statement, dialect);
    if (text.empty()) continue;  // for the other database
    if (Result<void> done = run(text); !done) return done;
  }
  Result<int64_t> recorded = write(sql::recordMigration, {migration.version, int64_t{std::time(nullptr)}});
  if (!recorded) return std::unexpected(recorded.error());
  return {};
}

Result<int64_t> SQLStore::applyPending(const Dialect& dialect, bool eachCommitted) {
  if (Result<void> created = run(sql::createMigrationTable); !created) return std::unexpected(created.error());
  std::vector<int64_t> applied;
  Result<void> listed =
      writeQuery(sql::appliedVersions, {}, [&applied](const Row& row) { applied.push_back(row.integer(0)); });
  if (!listed) return std::unexpected(listed.error());
  int64_t newest = applied.empty() ? 0 : applied.back();
  for (const Migration& migration : schemaMigrations()) {
    if (std::find(applied.begin(), applied.end(), migration.version) != applied.end()) continue;
    if (eachCommitted) {
      if (Result<void> begun = begin(); !begun) return std::unexpected(begun.error());
    }
    Result<void> done = eachCommitted ? finish(apply(migration, dialect)) : apply(migration, dialect);
    if (!done) return fail("schema version " + std::to_string(migration.version) + ": " + done.error().message);
    newest = std::max(newest, migration.version);
    if (eachCommitted) version_ = newest;
  }
  return newest;
}

template <typename Records, typename AddRow>
Result<Records> SQLStore::gather(const char* statement, const std::vector<Parameter>& parameters, AddRow addRow) {
  Records records{};
  Result<void> done = read(statement, parameters, [&records, &addRow](const Row& row) { addRow(records, row); });
  if (!done) return std::unexpected(done.error());
  return records;
}

Result<std::vector<Offender>> SQLStore::offenders(std::optional<int64_t> exchangeId, int64_t from, int64_t to) {
  // Whole hours [hours0, hours1), within them whole days [days0, days1),
  // within those whole months [months0, months1); the rest of the window
  // comes from the frames. A window within one hour has no whole hour: every
  // part but the frames' first is empty, and likewise for days and months.
  int64_t hours0 = to > from ? hourStart(from - 1) + 3600 : from;
  int64_t hours1 = std::max(hours0, hourStart(to));
  if (hours0 >= hours1) hours0 = hours1 = from;
  int64_t days0 = dayStart(hours0 - 1) + 86400;
  int64_t days1 = std::max(days0, dayStart(hours1));
  if (days0 >= days1) days0 = days1 = hours1;
  int64_t months0 = nextMonthStart(days0 - 1);
  int64_t months1 = std::max(months0, monthStart(days1));
  if (months0 >= months1) months0 = months1 = days1;
  const Parameter exchange = orNull(exchangeId);
  std::vector<Parameter> parameters = {exchange, months0, months1, days0,  months0,
                                       months1,  days1,   hours0,  days0,  days1,
                                       hours1,   from,    hours0,  hours1, std::max(hours1, to)};
  Result<std::optional<ReceiptLags>> lags = receiptLags();
  if (!lags) return std::unexpected(lags.error());
  if (!*lags) return gather<std::vector<Offender>>(sql::offenders, parameters, addOffenderLabel);
  // A frame captured at c was received between c + earliest and c + latest.
  const auto [earliest, latest] = **lags;
  parameters.insert(parameters.end(), {saturatingAdd(from, earliest), saturatingAdd(hours0, latest),
                                       saturatingAdd(hours1, earliest), saturatingAdd(std::max(hours1, to), latest)});
  return gather<std::vector<Offender>>(sql::offendersByReceipt, parameters, addOffenderLabel);
}

Result<std::pair<const char*, std::vector<Parameter>>> SQLStore::selectFrames(const FrameSelection& selection,
                                                                              const sql::FrameStatements& statements) {
  const char* statement = selection.sourceMAC ? statements.oneMAC : statements.anyMAC;
  const char* byReceipt = selection.sourceMAC ? statements.oneMACByReceipt : statements.anyMACByReceipt;
  std::vector<Parameter> parameters = selectionParameters(selection);
  Result<std::optional<ReceiptLags>> lags = receiptLags();
  if (!lags) return std::unexpected(lags.error());
  if (!*lags) return std::pair{statement, std::move(parameters)};
  parameters.insert(parameters.end(),
                    {saturatingAdd(selection.from, (*lags)->earliest), saturatingAdd(selection.to, (*lags)->latest)});
  return std::pair{byReceipt, std::move(parameters)};
}

Result<std::vector<FrameSummary>> SQLStore::frames(const FrameSelection& selection) {
  // A MAC's newest frames, where frames are partitioned by receipt: planning
  // a read over a year's partitions costs more than the read. The hourly
  // history tells from which hour on the window holds enough of them; read
  // from there, they are the newest when there are enough, else the whole
  // window is read (the history may count frames no longer kept).
  if (selection.sourceMAC && selection.limit > 0) {
    Result<std::optional<ReceiptLags>> lags = receiptLags();
    if (!lags) return std::unexpected(lags.error());
    std::vector<Parameter> parameters = selectionParameters(selection);
    parameters[3] = hourStart(selection.from);
    std::optional<int64_t> newest;
    if (*lags) {
      Result<void> found =
          read(sql::newestFramesHour, parameters, [&newest](const Row& row) { newest = row.integer(0); });
      if (!found) return std::unexpected(found.error());
    }
    if (newest && *newest > selection.from) {
      FrameSelection recent = selection;
      recent.from = *newest;
      auto query = selectFrames(recent, sql::frameSummaries);
      if (!query) return std::unexpected(query.error());
      Result<std::vector<FrameSummary>> frames = gather<std::vector<FrameSummary>>(
          query->first, query->second, [](auto& out, const Row& row) { out.push_back(readSummary(row)); });
      if (!frames || static_cast<int64_t>(frames->size()) >= selection.limit) return frames;
    }
  }
  auto query = selectFrames(selection, sql::frameSummaries);
  if (!query) return std::unexpected(query.error());
  return gather<std::vector<FrameSummary>>(query->first, query->second,
                                           [](auto& out, const Row& row) { out.push_back(readSummary(row)); });
}

Result<std::vector<StoredFrame>> SQLStore::frameContents(const FrameSelection& selection) {
  auto query = selectFrames(selection, sql::frameContents);
  if (!query) return std::unexpected(query.error());
  return gather<std::vector<StoredFrame>>(query->first, query->second,
                                          [](auto& out, const Row& row) { out.push_back(readStoredFrame(row)); });
}

Result<std::optional<StoredFrame>> SQLStore::frame(int64_t id) {
  return gather<std::optional<StoredFrame>>(sql::oneFrame, {id},
                                            [](auto& out, const Row& row) { out = readStoredFrame(row); });
}

Result<StoreTotals> SQLStore::totals() {
  Result<std::optional<StoreTotals>> totals =
      gather<std::optional<StoreTotals>>(sql::totals, {}, [](auto& out, const Row& row) {
        out = StoreTotals{row.integer(0), row.integer(1), withheldSum(row.integer(2), row.integer(3))};
      });
  if (!totals) return std::unexpected(totals.error());
  // The statement counts in subqueries, which always give one row.
  if (!*totals) return fail("the totals query returned no row");
  return **totals;
}

Result<int64_t> SQLStore::withheldRecords(int64_t from, int64_t to) {
  Result<std::optional<int64_t>> sum = gather<std::optional<int64_t>>(
      sql::withheldReceived, {from, to},
      [](auto& out, const Row& row) { out = withheldSum(row.integer(0), row.integer(1)); });
  if (!sum) return std::unexpected(sum.error());
  if (!*sum) return fail("the withheld query returned no row");
  return **sum;
}

}  // namespace ixsentry::receiver
