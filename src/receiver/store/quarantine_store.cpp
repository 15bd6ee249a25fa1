// The quarantine runs' part of the SQL store: one insert, one listing.
#include "receiver/store/sql_store.h"

namespace ixsentry::receiver {
namespace {

// Values are bound by position: storeQuarantineRun lists them in this column order, so a column
// added here needs its value at the same place there.
const char* const insertQuarantineRun =
    "INSERT INTO quarantine_runs (received_at, sender, asn, member_name, verdict, profile, started, ended, frames,"
    " broken_checks, report) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)";

// A missing ASN reads as 0 with a flag beside it, so that neither database
// hands a NULL to the row's integer reading.
const char* const runsOfMember =
    "SELECT id, received_at, sender, COALESCE(asn, 0), member_name, verdict, profile, started, ended, frames,"
    " broken_checks, CASE WHEN asn IS NULL THEN 1 ELSE 0 END FROM quarantine_runs"
    " WHERE asn = $1 ORDER BY received_at DESC, id DESC LIMIT $2";
// Keeps the select list of runsOfMember, column for column, because one row reader serves both;
// only the limit moves, from $2 to $1.
const char* const runsOfAll =
    "SELECT id, received_at, sender, COALESCE(asn, 0), member_name, verdict, profile, started, ended, frames,"
    " broken_checks, CASE WHEN asn IS NULL THEN 1 ELSE 0 END FROM quarantine_runs"
    " ORDER BY received_at DESC, id DESC LIMIT $1";

}  // namespace

Result<void> SQLStore::storeQuarantineRun(const QuarantineRun& run) {
  // Held until the transaction ends: writers share one connection, and another's statement in
  // between would join this transaction.
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (Result<void> begun = begin(); !begun) return begun;
  Result<int64_t> inserted =
      write(insertQuarantineRun, {run.receivedAt, run.sender, orNull(run.asn), run.memberName, run.verdict, run.profile,
                                  run.start, run.end, run.frames, run.brokenChecks, run.report});
  // A failed insert goes through finish() too, so that the transaction begun above does not stay
  // open.
  if (!inserted) return finish(Result<void>(std::unexpected(inserted.error())));
  return finish(Result<void>());
}

Result<std::vector<StoredQuarantineRun>> SQLStore::quarantineRuns(std::optional<int64_t> asn, int64_t limit) {
  std::vector<StoredQuarantineRun> runs;
  const auto onRow = [&runs](const Row& row) {
    StoredQuarantineRun stored;
    stored.id = row.integer(0);
    stored.run.receivedAt = row.integer(1);
    stored.run.sender = row.text(2);
    // The flag decides, not the number: a NULL arrives as 0 with flag 1 and leaves asn empty,
    // while a stored 0 has flag 0 and is kept.
    if (row.integer(11) == 0) stored.run.asn = row.integer(3);
    stored.run.memberName = row.text(4);
    stored.run.verdict = row.text(5);
    stored.run.profile = row.text(6);
    stored.run.start = row.text(7);
    stored.run.end = row.text(8);
    stored.run.frames = row.integer(9);
    stored.run.brokenChecks = row.text(10);
    runs.push_back(std::move(stored));
  };
  // Tests whether an ASN was given, not its value: 0 still lists one member.
  Result<void> done = asn ? read(runsOfMember, {*asn, limit}, onRow) : read(runsOfAll, {limit}, onRow);
  if (!done) return std::unexpected(done.error());
  return runs;
}

}  // namespace ixsentry::receiver
