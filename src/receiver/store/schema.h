// The receiver's schema as numbered migrations, and the statements the store
// runs, shared by the SQLite and the PostgreSQL store. Statements use $1, $2,
// ... numbered in order of first use: PostgreSQL binds them by number, SQLite
// as named parameters numbered in order of appearance, so the same text
// serves both.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Whether silence s matches incident i: each matcher it has.
#define IXSENTRY_SILENCE_MATCHES                                                                           \
  " (s.exchange_id IS NULL OR s.exchange_id = i.exchange_id) AND (s.member_asn IS NULL OR s.member_asn ="  \
  " i.member_asn) AND (s.label IS NULL OR s.label = i.label) AND (s.source_mac IS NULL OR s.source_mac IN" \
  " (SELECT m.source_mac FROM incident_macs m WHERE m.incident_id = i.id))"

namespace ixsentry::receiver {

struct Migration {
  int64_t version;
  // With the dialect's words ({{id}}, {{bytes}}, ...) still in. A statement
  // that begins "{{postgresql}}" is run on PostgreSQL only.
  std::vector<std::string> statements;
};

// All migrations, oldest first: version N is sql/migration_0NN.sql, compiled
// into the program. A migration is never changed once released: a schema
// change is a new file at the end.
const std::vector<Migration>& schemaMigrations();

// The statements of a migration file. A statement ends with ";" at the end
// of a line (the ";" is not kept) and may run over several lines, which are
// joined with one blank, their indentation dropped; lines that begin with
// "--" are comments, blank lines are skipped. SQLite keeps the text of the
// tables it creates, so a file gives each statement exactly as first
// released.
std::vector<std::string> migrationStatements(std::string_view text);

// The column types that differ between the two databases.
struct Dialect {
  std::string id;     // an auto-numbered 64-bit primary key column
  std::string bytes;  // a byte string column
  std::string keyed;  // after a table kept in the order of its primary key
  // The start of the UTC month of the day in the column `day`, in seconds.
  std::string monthOfDay;
  bool postgresql = false;
};
extern const Dialect sqliteDialect;
extern const Dialect postgresDialect;

// The statement in the dialect's words; empty when it is not for this
// database.
std::string inDialect(const std::string& statement, const Dialect& dialect);

// A statement over many rows at once: `head`, then the rows as "($1, $2),
// ($3, $4)", then `tail`. A batch adds to the history and the incidents in
// a few such statements rather than one per row, which on a database across
// the network saves a round trip per row. `types` has one entry per column:
// the type its parameters are cast to where the database cannot tell it
// from their place (in a VALUES list of its own), or null.
struct ManyRows {
  const char* head;
  const char* tail;
  std::vector<const char*> types;
};

namespace sql {
extern const char* const createMigrationTable;
extern const char* const appliedVersions;
extern const char* const recordMigration;
extern const char* const insertBatch;
extern const char* const setBatchFrameCount;
extern const char* const insertFrame;
// At most $2 of the frames, or batches, received before $1.
extern const char* const pruneSomeFrames;
extern const char* const pruneSomeBatches;
extern const char* const claimDigest;
extern const char* const pruneDigests;
extern const char* const offenders;
extern const char* const offendersByReceipt;
extern const char* const receiptLags;
extern const char* const addReceiptLags;
extern const char* const pruneReceiptLags;
// A statement selecting frames: for any MAC or for one, and reading by
// capture time alone or by receive time too.
struct FrameStatements {
  const char* anyMAC;
  const char* anyMACByReceipt;
  const char* oneMAC;
  const char* oneMACByReceipt;
};
extern const FrameStatements frameSummaries;
extern const char* const newestFramesHour;
extern const FrameStatements frameContents;
extern const char* const oneFrame;
extern const char* const totals;
extern const char* const withheld;
extern const ManyRows addHourlyHistory;
extern const ManyRows addDailyHistory;
extern const ManyRows addMonthlyHistory;
extern const ManyRows latestIncidents;
extern const ManyRows reportIncidents;
extern const ManyRows addIncidentDays;
extern const ManyRows addIncidentMACs;
extern const char* const hourlyHistory;
extern const char* const dailyHistory;
extern const char* const addWithheld;
extern const char* const oldestHourlyHistory;
extern const char* const pruneSomeHourlyHistory;
extern const char* const oldestDailyHistory;
extern const char* const pruneSomeDailyHistory;
extern const char* const pruneMonthlyHistory;
extern const char* const oldestWithheld;
extern const char* const pruneSomeWithheld;
extern const char* const pruneSomeIncidents;
extern const char* const pruneSomeSilences;
extern const ManyRows openIncidents;
extern const char* const reopenIncident;
extern const char* const resolveIncident;
extern const char* const quietIncidents;
extern const char* const addIncidentEvent;
extern const ManyRows addIncidentEvents;
extern const char* const incidentList;
extern const char* const markedIncidentList;
extern const char* const oneIncident;
extern const char* const incidentMACs;
extern const char* const incidentDays;
extern const char* const incidentEvents;
extern const char* const openIncidentCounts;
extern const char* const incidentEventCounts;
extern const char* const queueNotification;
extern const char* const lastMemberNotification;
extern const char* const persistingIncidents;
extern const char* const dueNotifications;
extern const char* const claimableNotifications;
extern const char* const mailsUnderWay;
extern const char* const leaseNotification;
extern const char* const incidentNotifications;
extern const char* const markNotificationSent;
extern const char* const markNotificationAttempt;
extern const char* const markNotificationHeld;
extern const char* const mailsSentSince;
extern const char* const notificationCounts;
extern const char* const withheldReceived;
}  // namespace sql

}  // namespace ixsentry::receiver
