#include "receiver/store/schema.h"

namespace ixsentry::receiver {

const std::vector<Migration>& schemaMigrations() {
  static const std::vector<Migration> migrations = {
      {1,
       {
           // One row per accepted upload: who sent it and when.
           "CREATE TABLE batches ("
           " id {{id}},"
           " kind TEXT NOT NULL,"
           " sender TEXT NOT NULL,"
           " received_at BIGINT NOT NULL,"
           " frame_count BIGINT NOT NULL)",
           // One row per frame. Sender and receive time are repeated from the
           // batch so that listings need no join.
           "CREATE TABLE frames ("
           " id {{id}},"
           " batch_id BIGINT NOT NULL REFERENCES batches (id) ON DELETE CASCADE,"
           " kind TEXT NOT NULL,"
           " exchange_id BIGINT NOT NULL,"
           " source_mac TEXT NOT NULL,"
           " label TEXT NOT NULL,"
           " frame {{bytes}} NOT NULL,"
           " captured_at BIGINT NOT NULL,"
           " captured_nanos BIGINT NOT NULL,"
           " received_at BIGINT NOT NULL,"
           " interface_addresses TEXT NOT NULL,"
           " sender TEXT NOT NULL)",
           "CREATE INDEX frames_by_exchange ON frames (kind, exchange_id, captured_at)",
           "CREATE INDEX frames_by_mac ON frames (source_mac, captured_at)",
           "CREATE INDEX frames_by_batch ON frames (batch_id)",
           "CREATE INDEX frames_by_received ON frames (received_at)",
           "CREATE INDEX batches_by_received ON batches (received_at)",
       }},
      {2,
       {
           // The offenders of a time window, the overview's query, read from
           // the index alone: a range of capture times holds every column it
           // groups and counts, whether or not one exchange is asked for.
           "CREATE INDEX frames_by_time ON frames (kind, captured_at, exchange_id, source_mac, label)",
           // It takes over from the index by exchange, which SQLite could not
           // use for "this exchange or any" and which made every stored frame
           // cost one more index entry.
           "DROP INDEX IF EXISTS frames_by_exchange",
       }},
      {3,
       {
           // How many records the sending daemon withheld from this batch's
           // minute because a storm hit its caps: they were seen, not sent.
           "ALTER TABLE batches ADD COLUMN withheld BIGINT NOT NULL DEFAULT 0",
       }},
      {4,
       {
           // The SHA-256 of each stored body, so that a body posted again (a
           // daemon retries when it missed the answer) is stored once. Kept
           // as long as a daemon may retry, apart from the frames' retention.
           "CREATE TABLE batch_digests ("
           " digest TEXT PRIMARY KEY,"
           " received_at BIGINT NOT NULL)",
           "CREATE INDEX batch_digests_by_received ON batch_digests (received_at)",
       }},
      {6,
       {
           // One row per quarantine run a member's port went through: the
           // report as posted, and what its page lists.
           "CREATE TABLE quarantine_runs ("
           " id {{id}},"
           " received_at BIGINT NOT NULL,"
           " sender TEXT NOT NULL,"
           " asn BIGINT,"
           " member_name TEXT NOT NULL,"
           " verdict TEXT NOT NULL,"
           " profile TEXT NOT NULL,"
           " started TEXT NOT NULL,"
           " ended TEXT NOT NULL,"
           " frames BIGINT NOT NULL,"
           " broken_checks TEXT NOT NULL,"
           " report TEXT NOT NULL)",
           "CREATE INDEX quarantine_runs_by_member ON quarantine_runs (asn, received_at)",
       }},
  };
  return migrations;
}

const Dialect sqliteDialect{"INTEGER PRIMARY KEY", "BLOB"};
const Dialect postgresDialect{"BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY", "BYTEA"};

std::string inDialect(const std::string& statement, const Dialect& dialect) {
  std::string out = statement;
  auto replace = [&out](const std::string& token, const std::string& with) {
    for (size_t at = out.find(token); at != std::string::npos; at = out.find(token, at + with.size())) {
      out.replace(at, token.size(), with);
    }
  };
  replace("{{id}}", dialect.id);
  replace("{{bytes}}", dialect.bytes);
  return out;
}

namespace sql {

const char* const createMigrationTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations (version BIGINT PRIMARY KEY, applied_at BIGINT NOT NULL)";
const char* const appliedVersions = "SELECT version FROM schema_migrations ORDER BY version";
const char* const recordMigration = "INSERT INTO schema_migrations (version, applied_at) VALUES ($1, $2)";

const char* const insertBatch =
    "INSERT INTO batches (kind, sender, received_at, frame_count, withheld) VALUES ($1, $2, $3, $4, $5) RETURNING id";
const char* const insertFrame =
    "INSERT INTO frames (batch_id, kind, exchange_id, source_mac, label, frame, captured_at, captured_nanos,"
    " received_at, interface_addresses, sender) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)";

const char* const pruneFrames = "DELETE FROM frames WHERE received_at < $1";
const char* const pruneBatches = "DELETE FROM batches WHERE received_at < $1";
const char* const claimDigest =
    "INSERT INTO batch_digests (digest, received_at) VALUES ($1, $2) ON CONFLICT (digest) DO NOTHING";
const char* const pruneDigests = "DELETE FROM batch_digests WHERE received_at < $1";

const char* const offenders =
    "SELECT exchange_id, source_mac, label, COUNT(*), MIN(captured_at), MAX(captured_at) FROM frames"
    " WHERE kind = 'known-bad' AND (CAST($1 AS BIGINT) IS NULL OR exchange_id = CAST($1 AS BIGINT))"
    " AND captured_at >= $2 AND captured_at < $3"
    " GROUP BY exchange_id, source_mac, label ORDER BY exchange_id, source_mac, label";

#define IXSENTRY_FRAME_FILTER                                             \
  " WHERE (CAST($1 AS TEXT) IS NULL OR kind = CAST($1 AS TEXT))"          \
  " AND (CAST($2 AS BIGINT) IS NULL OR exchange_id = CAST($2 AS BIGINT))" \
  " AND (CAST($3 AS TEXT) IS NULL OR source_mac = CAST($3 AS TEXT))"      \
  " AND captured_at >= $4 AND captured_at < $5"

const char* const frameSummaries =
    "SELECT id, kind, exchange_id, source_mac, label, captured_at, captured_nanos, received_at, LENGTH(frame), sender"
    " FROM frames" IXSENTRY_FRAME_FILTER " ORDER BY captured_at DESC, id DESC LIMIT $6";
const char* const frameContents =
    "SELECT id, kind, exchange_id, source_mac, label, captured_at, captured_nanos, received_at, LENGTH(frame), sender,"
    " frame, interface_addresses FROM frames" IXSENTRY_FRAME_FILTER " ORDER BY captured_at, id LIMIT $6";
const char* const oneFrame =
    "SELECT id, kind, exchange_id, source_mac, label, captured_at, captured_nanos, received_at, LENGTH(frame), sender,"
    " frame, interface_addresses FROM frames WHERE id = $1";
#undef IXSENTRY_FRAME_FILTER

const char* const totals =
    "SELECT (SELECT COUNT(*) FROM batches), (SELECT COUNT(*) FROM frames),"
    " (SELECT COALESCE(SUM(withheld), 0) FROM batches)";
const char* const withheldReceived =
    "SELECT COALESCE(SUM(withheld), 0) FROM batches WHERE received_at >= $1 AND received_at < $2";

}  // namespace sql

}  // namespace ixsentry::receiver
