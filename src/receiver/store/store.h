// Where received batches are kept. One interface, two databases: SQLite in a
// single file for one daemon, PostgreSQL for a fleet posting to one receiver.
// Both run the same versioned schema and the same statements (placeholders
// $1, $2, ... in order of first use, which both understand), all prepared
// with bound parameters.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "receiver/store/quarantine_runs.h"
#include "receiver/store/received_batch.h"

namespace ixsentry::receiver {

// One offender on one exchange LAN within a time window: a source MAC and
// the rule labels it was reported for.
struct OffenderLabel {
  std::string label;
  int64_t count = 0;
};
struct Offender {
  int64_t exchangeId = 0;
  std::string sourceMAC;
  std::vector<OffenderLabel> labels;  // by label
  int64_t count = 0;
  int64_t firstSeen = 0;  // capture times, Unix seconds
  int64_t lastSeen = 0;
};

// A stored frame without its bytes, for listings.
struct FrameSummary {
  int64_t id = 0;
  BatchKind kind = BatchKind::KnownBad;
  int64_t exchangeId = 0;
  std::string sourceMAC;
  std::string label;
  CaptureTime captured;
  int64_t receivedAt = 0;
  int64_t length = 0;
  std::string sender;
};

struct StoredFrame {
  FrameSummary summary;
  std::vector<uint8_t> frame;
  std::vector<std::string> interfaceAddresses;
};

// Which frames a listing or a download covers. Times are capture times in
// Unix seconds, `from` inclusive, `to` exclusive.
struct FrameSelection {
  std::optional<BatchKind> kind;
  std::optional<int64_t> exchangeId;
  std::optional<std::string> sourceMAC;
  int64_t from = 0;
  int64_t to = INT64_MAX;
  int64_t limit = 1000;
};

struct StoreTotals {
  int64_t batches = 0;
  int64_t frames = 0;
  int64_t withheld = 0;  // records daemons reported withheld, over kept batches
};

enum class StoreOutcome {
  Stored,
  AlreadyStored,  // the same body was stored before; nothing was written
};

class Store {
 public:
  virtual ~Store() = default;

  // Creates the schema or brings it up to the newest version. Safe to run on
  // every start.
  virtual Result<void> migrate() = 0;
  // The newest schema version applied.
  virtual int64_t schemaVersion() = 0;

  // Stores the batch and all its frames in one transaction: afterwards either
  // everything is stored or nothing is. A batch whose body digest was stored
  // before (by this receiver or another on the same database, even at the
  // same moment) is not stored again.
  virtual Result<StoreOutcome> storeBatch(const ReceivedBatch& batch) = 0;

  // Deletes frames (and batches left empty) received before `receivedBefore`
  // (Unix seconds). Returns the number of frames deleted.
  virtual Result<int64_t> prune(int64_t receivedBefore) = 0;
  // Forgets the body digests of batches received before `receivedBefore`;
  // the number forgotten.
  virtual Result<int64_t> pruneDigests(int64_t receivedBefore) = 0;

  // Read side, used by the web view and the API; never writes.
  virtual Result<std::vector<Offender>> offenders(std::optional<int64_t> exchangeId, int64_t from, int64_t to) = 0;
  virtual Result<std::vector<FrameSummary>> frames(const FrameSelection& selection) = 0;
  // Frames with their bytes, for pcap downloads.
  virtual Result<std::vector<StoredFrame>> frameContents(const FrameSelection& selection) = 0;
  // One frame; nullopt when there is no such frame.
  virtual Result<std::optional<StoredFrame>> frame(int64_t id) = 0;
  virtual Result<StoreTotals> totals() = 0;
  // Records daemons withheld from batches received in [from, to) (Unix
  // seconds of receipt).
  virtual Result<int64_t> withheldRecords(int64_t from, int64_t to) = 0;

  // Quarantine runs (quarantine_store.cpp): stored one row per report; the
  // newest first, of one member or of all, without their reports.
  virtual Result<void> storeQuarantineRun(const QuarantineRun& run) = 0;
  virtual Result<std::vector<StoredQuarantineRun>> quarantineRuns(std::optional<int64_t> asn, int64_t limit) = 0;
};

// Opens the store that `db` names: a postgresql:// (or postgres://) URL, or
// else the path of an SQLite file, created when missing. The error when it
// cannot be opened never holds a password.
Result<std::unique_ptr<Store>> openStore(const std::string& db);

// How `db` is shown in the log: a URL keeps scheme, user, host, port and
// database name, never its password nor its parameters (which may hold one).
std::string databaseDisplayName(const std::string& db);

Result<std::unique_ptr<Store>> openSQLiteStore(const std::string& path);
// A postgresql:// URL (libpq connection URI). Not in builds without libpq.
Result<std::unique_ptr<Store>> openPostgresStore(const std::string& url);

}  // namespace ixsentry::receiver
