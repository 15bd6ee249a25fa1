#include "receiver/store/schema.h"

#include "receiver/store/schema_files.h"

namespace ixsentry::receiver {

std::vector<std::string> migrationStatements(std::string_view text) {
  std::vector<std::string> statements;
  std::string statement;
  bool open = false;
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) continue;
    line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    if (line.starts_with("--")) continue;
    if (open) statement += ' ';
    statement += line;
    open = true;
    if (statement.ends_with(';')) {
      statement.pop_back();
      statements.push_back(std::move(statement));
      statement.clear();
      open = false;
    }
  }
  if (open) statements.push_back(std::move(statement));
  return statements;
}

const std::vector<Migration>& schemaMigrations() {
  // The files in the order of their versions, 1 first.
  static const std::vector<Migration> migrations = [] {
    // Each file with its version: the numbers are the files', so a
    // version left unused on one line of development stays free for it.
    const std::pair<int64_t, std::string_view> files[] = {
        {1, schema_files::migration001},  {2, schema_files::migration002},  {3, schema_files::migration003},
        {4, schema_files::migration004},  {5, schema_files::migration005},  {6, schema_files::migration006},
        {7, schema_files::migration007},  {8, schema_files::migration008},  {9, schema_files::migration009},
        {10, schema_files::migration010}, {11, schema_files::migration011}, {12, schema_files::migration012},
        {13, schema_files::migration013}, {14, schema_files::migration014}};
    std::vector<Migration> all;
    for (const auto& [version, file] : files) all.push_back({version, migrationStatements(file)});
    return all;
  }();
  return migrations;
}

// SQLite keeps a table without row ids in the order of its key, so a range
// of hours is read in one sweep; PostgreSQL reads it through the key's index.
const Dialect sqliteDialect{"INTEGER PRIMARY KEY", "BLOB", " WITHOUT ROWID",
                            "CAST(strftime('%s', day, 'unixepoch', 'start of month') AS BIGINT)", false};
const Dialect postgresDialect{"BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY", "BYTEA", "",
                              "CAST(EXTRACT(EPOCH FROM date_trunc('month', to_timestamp(day) AT TIME ZONE 'UTC')"
                              " AT TIME ZONE 'UTC') AS BIGINT)",
                              true};

std::string inDialect(const std::string& statement, const Dialect& dialect) {
  static const std::string postgresqlOnly = "{{postgresql}}";
  if (statement.starts_with(postgresqlOnly)) {
    return dialect.postgresql ? inDialect(statement.substr(postgresqlOnly.size()), dialect) : std::string();
  }
  std::string out = statement;
  auto replace = [&out](const std::string& token, const std::string& with) {
    for (size_t at = out.find(token); at != std::string::npos; at = out.find(token, at + with.size())) {
      out.replace(at, token.size(), with);
    }
  };
  replace("{{id}}", dialect.id);
  replace("{{bytes}}", dialect.bytes);
  replace("{{keyed}}", dialect.keyed);
  replace("{{month_of_day}}", dialect.monthOfDay);
  return out;
}

namespace sql {

const char* const createMigrationTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations (version BIGINT PRIMARY KEY, applied_at BIGINT NOT NULL)";
const char* const appliedVersions = "SELECT version FROM schema_migrations ORDER BY version";
const char* const recordMigration = "INSERT INTO schema_migrations (version, applied_at) VALUES ($1, $2)";

const char* const insertBatch =
    "INSERT INTO batches (kind, sender, received_at, frame_count, withheld) VALUES ($1, $2, $3, $4, $5) RETURNING id";
const char* const setBatchFrameCount = "UPDATE batches SET frame_count = $1 WHERE id = $2";
const char* const insertFrame =
    "INSERT INTO frames (batch_id, kind, exchange_id, source_mac, label, frame, captured_at, captured_nanos,"
    " received_at, interface_addresses, sender) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)";

// The outer condition on received_at lets PostgreSQL look only in the
// partitions that can hold such frames.
const char* const pruneSomeFrames =
    "DELETE FROM frames WHERE received_at < $1"
    " AND id IN (SELECT id FROM frames WHERE received_at < $1 LIMIT $2)";
const char* const pruneSomeBatches =
    "DELETE FROM batches WHERE id IN (SELECT id FROM batches WHERE received_at < $1 LIMIT $2)";
const char* const claimDigest =
    "INSERT INTO batch_digests (digest, received_at) VALUES ($1, $2) ON CONFLICT (digest) DO NOTHING";
const char* const pruneDigests = "DELETE FROM batch_digests WHERE received_at < $1";

// The offenders of a window in seven parts: whole months ($2 to $3) from
// the monthly history, whole days before and after them ($4 to $5, $6 to
// $7) from the daily history, whole hours before and after those ($8 to $9,
// $10 to $11) from the hourly history, and the partial hours at either end
// ($12 to $13, $14 to $15) from the frames.
#define IXSENTRY_EXCHANGE_FILTER " AND (CAST($1 AS BIGINT) IS NULL OR exchange_id = CAST($1 AS BIGINT))"
#define IXSENTRY_HISTORY(table, column, from, to)                                                               \
  " SELECT exchange_id, source_mac, label, frames AS n, first_seen AS f, last_seen AS l"                        \
  " FROM " table " WHERE kind = 'known-bad'" IXSENTRY_EXCHANGE_FILTER " AND " column " >= " from " AND " column \
  " < " to
#define IXSENTRY_FRAMES(from, to, receipt)                                                              \
  " SELECT exchange_id, source_mac, label, COUNT(*) AS n, MIN(captured_at) AS f, MAX(captured_at) AS l" \
  " FROM frames WHERE kind = 'known-bad'" IXSENTRY_EXCHANGE_FILTER " AND captured_at >= " from          \
  " AND captured_at < " to receipt " GROUP BY exchange_id, source_mac, label"
// clang-format off
#define IXSENTRY_OFFENDERS(receipt1, receipt2)                                        \
  "SELECT exchange_id, source_mac, label, SUM(n), MIN(f), MAX(l) FROM ("              \
  IXSENTRY_HISTORY("monthly_history", "month", "$2", "$3") " UNION ALL"               \
  IXSENTRY_HISTORY("daily_history", "day", "$4", "$5") " UNION ALL"                   \
  IXSENTRY_HISTORY("daily_history", "day", "$6", "$7") " UNION ALL"                   \
  IXSENTRY_HISTORY("hourly_history", "hour", "$8", "$9") " UNION ALL"                 \
  IXSENTRY_HISTORY("hourly_history", "hour", "$10", "$11") " UNION ALL"               \
  IXSENTRY_FRAMES("$12", "$13", receipt1) " UNION ALL"                                \
  IXSENTRY_FRAMES("$14", "$15", receipt2) ") parts"                                   \
  " GROUP BY exchange_id, source_mac, label ORDER BY exchange_id, source_mac, label"
const char* const offenders = IXSENTRY_OFFENDERS("", "");
// The same where the frames are partitioned by the time they were received:
// $16 to $17 and $18 to $19 are the receive times that frames captured in
// either partial hour can have, so that only their partitions are read.
const char* const offendersByReceipt =
    IXSENTRY_OFFENDERS(" AND received_at >= $16 AND received_at < $17", " AND received_at >= $18 AND received_at < $19");
// clang-format on
#undef IXSENTRY_OFFENDERS
const char* const receiptLags = "SELECT MIN(earliest), MAX(latest) FROM frame_receipt_lags";
const char* const addReceiptLags =
    "INSERT INTO frame_receipt_lags (day, earliest, latest) VALUES ($1, $2, $3) ON CONFLICT (day) DO UPDATE SET"
    " earliest = LEAST(frame_receipt_lags.earliest, excluded.earliest),"
    " latest = GREATEST(frame_receipt_lags.latest, excluded.latest)";
const char* const pruneReceiptLags = "DELETE FROM frame_receipt_lags WHERE day < $1";
#undef IXSENTRY_HISTORY
#undef IXSENTRY_FRAMES
#undef IXSENTRY_EXCHANGE_FILTER

// Withheld counts are summed as millions and the rest apart, so that no sum
// overflows whatever the counts (see withheldSum).
const char* const withheld =
    "SELECT COALESCE(SUM(records / 1000000), 0), COALESCE(SUM(records % 1000000), 0) FROM withheld_history"
    " WHERE hour >= $1 AND hour < $2";

#define IXSENTRY_HISTORY_FILTER                                             \
  " WHERE (CAST($2 AS BIGINT) IS NULL OR exchange_id = CAST($2 AS BIGINT))" \
  " AND (CAST($3 AS TEXT) IS NULL OR source_mac = CAST($3 AS TEXT))"        \
  " AND (CAST($4 AS BIGINT) IS NULL OR member_asn = CAST($4 AS BIGINT))"    \
  " AND (CAST($5 AS TEXT) IS NULL OR label = CAST($5 AS TEXT))"
// $1 is the step in seconds; buckets start at multiples of it (UTC days).
const char* const hourlyHistory =
    "SELECT hour - ((hour % $1) + $1) % $1 AS bucket, kind, label, SUM(frames) FROM "
    "hourly_history" IXSENTRY_HISTORY_FILTER
    " AND hour >= $6 AND hour < $7 GROUP BY bucket, kind, label ORDER BY bucket, kind, label";
// Per day without a member: the daily history has no member column.
const char* const dailyHistory =
    "SELECT day, kind, label, SUM(frames) FROM daily_history"
    " WHERE (CAST($1 AS BIGINT) IS NULL OR exchange_id = CAST($1 AS BIGINT))"
    " AND (CAST($2 AS TEXT) IS NULL OR source_mac = CAST($2 AS TEXT))"
    " AND (CAST($3 AS TEXT) IS NULL OR label = CAST($3 AS TEXT))"
    " AND day >= $4 AND day < $5 GROUP BY day, kind, label ORDER BY day, kind, label";
#undef IXSENTRY_HISTORY_FILTER

#define IXSENTRY_MIN(table, column) \
  " CASE WHEN excluded." column " < " table "." column " THEN excluded." column " ELSE " table "." column " END"
#define IXSENTRY_MAX(table, column) \
  " CASE WHEN excluded." column " > " table "." column " THEN excluded." column " ELSE " table "." column " END"
const ManyRows addHourlyHistory{
    "INSERT INTO hourly_history (kind, hour, exchange_id, source_mac, label, frames, first_seen, last_seen,"
    " member_asn, member_name) VALUES ",
    " ON CONFLICT (kind, hour, exchange_id, source_mac, label) DO UPDATE SET"
    " frames = hourly_history.frames + excluded.frames,"
    " first_seen =" IXSENTRY_MIN("hourly_history", "first_seen") ", last_seen =" IXSENTRY_MAX(
        "hourly_history", "last_seen") ", member_asn = excluded.member_asn, member_name = excluded.member_name",
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}};
const ManyRows addDailyHistory{
    "INSERT INTO daily_history (kind, day, exchange_id, source_mac, label, frames, first_seen, last_seen) VALUES ",
    " ON CONFLICT (kind, day, exchange_id, source_mac, label) DO UPDATE SET"
    " frames = daily_history.frames + excluded.frames,"
    " first_seen =" IXSENTRY_MIN("daily_history", "first_seen") ", last_seen =" IXSENTRY_MAX("daily_history",
                                                                                             "last_seen"),
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}};
const ManyRows addMonthlyHistory{
    "INSERT INTO monthly_history (kind, month, exchange_id, source_mac, label, frames, first_seen, last_seen)"
    " VALUES ",
    " ON CONFLICT (kind, month, exchange_id, source_mac, label) DO UPDATE SET"
    " frames = monthly_history.frames + excluded.frames,"
    " first_seen =" IXSENTRY_MIN("monthly_history", "first_seen") ", last_seen =" IXSENTRY_MAX("monthly_history",
                                                                                               "last_seen"),
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}};
#undef IXSENTRY_MIN
#undef IXSENTRY_MAX
const char* const addWithheld =
    "INSERT INTO withheld_history (hour, records) VALUES ($1, $2)"
    " ON CONFLICT (hour) DO UPDATE SET records = CASE"
    " WHEN withheld_history.records > 9223372036854775807 - excluded.records THEN 9223372036854775807"
    " ELSE withheld_history.records + excluded.records END";

// A step's range ($1 to $2) is read first and given as values, both ends:
// with the oldest time as a subquery PostgreSQL could not bound the range
// when planning, and with only its end it judged the range by statistics
// from before the steps so far, which put a large part of the table there;
// either way it read the whole table for every step.
const char* const oldestHourlyHistory = "SELECT MIN(hour) FROM hourly_history WHERE kind = $1";
const char* const pruneSomeHourlyHistory = "DELETE FROM hourly_history WHERE hour >= $1 AND hour < $2 AND kind = $3";
const char* const oldestDailyHistory = "SELECT MIN(day) FROM daily_history WHERE kind = $1";
const char* const pruneSomeDailyHistory = "DELETE FROM daily_history WHERE day >= $1 AND day < $2 AND kind = $3";
const char* const pruneMonthlyHistory = "DELETE FROM monthly_history WHERE month < $1";
const char* const oldestWithheld = "SELECT MIN(hour) FROM withheld_history";
const char* const pruneSomeWithheld = "DELETE FROM withheld_history WHERE hour >= $1 AND hour < $2";
const char* const pruneSomeIncidents =
    "DELETE FROM incidents WHERE id IN"
    " (SELECT id FROM incidents WHERE state = 'resolved' AND resolved_at < $1 ORDER BY id LIMIT $2)";
const char* const pruneSomeSilences =
    "DELETE FROM silences WHERE ends_at < $1 AND ends_at < (SELECT MIN(ends_at) FROM silences) + $2";

// The newest incident of each key given: exchange, subject, label.
const ManyRows latestIncidents{
    "SELECT id, state, last_seen, resolved_at, exchange_id, subject, label FROM incidents WHERE id IN"
    " (SELECT MAX(id) FROM incidents WHERE (exchange_id, subject, label) IN (VALUES ",
    ") GROUP BY exchange_id, subject, label)",
    {"BIGINT", "TEXT", "TEXT"}};
// The incidents a batch opens, one row each: exchange, subject, member ASN,
// member name, label, first and last frame. Each comes back with its key,
// by which the caller finds its id whatever order the rows return in.
const ManyRows openIncidents{
    "INSERT INTO incidents (exchange_id, subject, member_asn, member_name, label, state, opened_at, last_seen,"
    " resolved_at, reopen_count, frames) SELECT v.column1, v.column2, v.column3, v.column4, v.column5, 'open',"
    " v.column6, v.column7, NULL, 0, 0 FROM (VALUES ",
    ") AS v RETURNING id, exchange_id, subject, label",
    {"BIGINT", "TEXT", "BIGINT", "TEXT", "TEXT", "BIGINT", "BIGINT"}};
const char* const reopenIncident =
    "UPDATE incidents SET state = 'open', resolved_at = NULL, reopen_count = reopen_count + 1 WHERE id = $1";
// Each row: incident, last frame, frames, member name.
const ManyRows reportIncidents{
    "UPDATE incidents SET last_seen = CASE WHEN v.column2 > incidents.last_seen THEN v.column2"
    " ELSE incidents.last_seen END, frames = incidents.frames + v.column3, member_name = v.column4 FROM (VALUES ",
    ") AS v WHERE incidents.id = v.column1",
    {"BIGINT", "BIGINT", "BIGINT", "TEXT"}};
// An incident resolves once: where another receiver resolved it first
// the statement changes nothing, and no second event is written.
const char* const resolveIncident =
    "UPDATE incidents SET state = 'resolved', resolved_at = $1 WHERE id = $2 AND state = 'open'";
const char* const quietIncidents =
    "SELECT id, last_seen, exchange_id FROM incidents WHERE state = 'open' AND last_seen <= $1";
const char* const addIncidentEvent = "INSERT INTO incident_events (incident_id, at, event) VALUES ($1, $2, $3)";
const ManyRows addIncidentEvents{
    "INSERT INTO incident_events (incident_id, at, event) VALUES ", "", {nullptr, nullptr, nullptr}};
const ManyRows addIncidentDays{
    "INSERT INTO incident_days (incident_id, day, frames) VALUES ",
    " ON CONFLICT (incident_id, day) DO UPDATE SET frames = incident_days.frames + excluded.frames",
    {nullptr, nullptr, nullptr}};
const ManyRows addIncidentMACs{
    "INSERT INTO incident_macs (incident_id, source_mac) VALUES ", " ON CONFLICT DO NOTHING", {nullptr, nullptr}};

#define IXSENTRY_INCIDENT_FIELDS                                                                               \
  "SELECT id, exchange_id, subject, member_asn, member_name, label, state, opened_at, last_seen, resolved_at," \
  " reopen_count, frames"
#define IXSENTRY_INCIDENT_COLUMNS IXSENTRY_INCIDENT_FIELDS " FROM incidents"
const char* const incidentList = IXSENTRY_INCIDENT_COLUMNS
    " WHERE (CAST($1 AS BIGINT) IS NULL OR exchange_id = CAST($1 AS BIGINT))"
    " AND (CAST($2 AS BIGINT) IS NULL OR member_asn = CAST($2 AS BIGINT))"
    " AND (CAST($3 AS TEXT) IS NULL OR id IN (SELECT incident_id FROM incident_macs WHERE source_mac = CAST($3 AS "
    "TEXT)))"
    " AND (CAST($4 AS TEXT) IS NULL OR label = CAST($4 AS TEXT))"
    " AND (CAST($5 AS TEXT) IS NULL OR state = CAST($5 AS TEXT))"
    " ORDER BY CASE WHEN state = 'open' THEN 0 ELSE 1 END, last_seen DESC, id DESC LIMIT $6";
// With the marks the incident page shows: who acknowledged its current
// stretch (since it last opened, reopened or resolved), and whether a
// silence holds it at $1 (numbered first, as it is used first).
const char* const markedIncidentList = IXSENTRY_INCIDENT_FIELDS
    ", (SELECT r.author FROM incident_remarks r WHERE r.incident_id = i.id AND r.kind = 'acknowledged' AND r.at >="
    " (SELECT MAX(e.at) FROM incident_events e WHERE e.incident_id = i.id) ORDER BY r.at DESC, r.id DESC LIMIT 1),"
    " CASE WHEN EXISTS (SELECT 1 FROM silences s WHERE s.starts_at <= $1 AND s.ends_at > $1 "
    "AND" IXSENTRY_SILENCE_MATCHES
    ") THEN 1 ELSE 0 END FROM incidents i"
    " WHERE (CAST($2 AS BIGINT) IS NULL OR exchange_id = CAST($2 AS BIGINT))"
    " AND (CAST($3 AS BIGINT) IS NULL OR member_asn = CAST($3 AS BIGINT))"
    " AND (CAST($4 AS TEXT) IS NULL OR id IN (SELECT incident_id FROM incident_macs WHERE source_mac = CAST($4 AS "
    "TEXT)))"
    " AND (CAST($5 AS TEXT) IS NULL OR label = CAST($5 AS TEXT))"
    " AND (CAST($6 AS TEXT) IS NULL OR state = CAST($6 AS TEXT))"
    " ORDER BY CASE WHEN state = 'open' THEN 0 ELSE 1 END, last_seen DESC, id DESC LIMIT $7";
const char* const oneIncident = IXSENTRY_INCIDENT_COLUMNS " WHERE id = $1";
#undef IXSENTRY_INCIDENT_COLUMNS
#undef IXSENTRY_INCIDENT_FIELDS
const char* const incidentMACs = "SELECT source_mac FROM incident_macs WHERE incident_id = $1 ORDER BY source_mac";
const char* const incidentDays = "SELECT day, frames FROM incident_days WHERE incident_id = $1 ORDER BY day";
const char* const incidentEvents = "SELECT at, event FROM incident_events WHERE incident_id = $1 ORDER BY id";
const char* const openIncidentCounts =
    "SELECT exchange_id, label, COUNT(*), MIN(opened_at) FROM incidents WHERE state = 'open'"
    " GROUP BY exchange_id, label"
    " ORDER BY exchange_id, label";
const char* const incidentEventCounts = "SELECT event, COUNT(*) FROM incident_events GROUP BY event";

#define IXSENTRY_OUTBOX_COLUMNS                                                                                 \
  "SELECT id, incident_id, event, event_at, audience, channel, recipient, member_asn, created_at, state, held," \
  " attempts, next_attempt_at, sent_at, delivery, last_error FROM notification_outbox"
const char* const queueNotification =
    "INSERT INTO notification_outbox (incident_id, event, event_at, audience, channel, recipient, member_asn,"
    " created_at, state, held, attempts, next_attempt_at, sent_at, delivery, last_error)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, 0, 0, $8, NULL, NULL, '')";
// The member rows of an incident, newest first: whether the member was told.
const char* const lastMemberNotification =
    "SELECT event, state, recipient, member_asn FROM notification_outbox WHERE incident_id = $1 AND audience = 'member'"
    " ORDER BY id DESC LIMIT 1";
// Open incidents of members whose current stretch (since the last opening
// or reopening) began by $1, with when the member was last told of it and
// when an operator last acknowledged it.
const char* const persistingIncidents =
    "SELECT i.id, i.member_asn, s.since, t.told, a.acknowledged, i.exchange_id, i.label FROM incidents i"
    " JOIN (SELECT incident_id, MAX(at) AS since FROM incident_events WHERE event <> 'resolved'"
    " GROUP BY incident_id) s ON s.incident_id = i.id"
    " LEFT JOIN (SELECT incident_id, MAX(event_at) AS told FROM notification_outbox"
    " WHERE audience = 'member' AND event = 'persisting' GROUP BY incident_id) t ON t.incident_id = i.id"
    " LEFT JOIN (SELECT incident_id, MAX(at) AS acknowledged FROM incident_remarks WHERE kind = 'acknowledged'"
    " GROUP BY incident_id) a ON a.incident_id = i.id"
    " WHERE i.state = 'open' AND i.member_asn IS NOT NULL AND s.since <= $1 ORDER BY i.id";
const char* const dueNotifications =
    IXSENTRY_OUTBOX_COLUMNS " WHERE state = 'pending' AND next_attempt_at <= $1 ORDER BY id LIMIT $2";
// The rows due by $1 that sender $2 may lease: none of a mailbox (the
// same channel, audience, member and recipients) that another sender
// holds a lease on, so that the rows of one digest are never split
// between two senders and one webhook is posted to in order.
const char* const claimableNotifications = IXSENTRY_OUTBOX_COLUMNS
    " o WHERE o.state = 'pending' AND o.next_attempt_at <= $1 AND NOT EXISTS (SELECT 1 FROM notification_outbox l"
    " WHERE l.state = 'pending' AND l.claimed_until > $1 AND l.claimed_by <> $2 AND l.channel = o.channel"
    " AND l.audience = o.audience AND l.recipient = o.recipient"
    " AND COALESCE(l.member_asn, -1) = COALESCE(o.member_asn, -1)) ORDER BY o.id LIMIT $3";
const char* const incidentNotifications = IXSENTRY_OUTBOX_COLUMNS " WHERE incident_id = $1 ORDER BY id";
#undef IXSENTRY_OUTBOX_COLUMNS
// Mails other senders than $2 are sending at $1: a sender sends one at a
// time, so its leased mail rows are one mail.
const char* const mailsUnderWay =
    "SELECT MIN(id), MAX(audience), MAX(member_asn) FROM notification_outbox"
    " WHERE channel = 'mail' AND state = 'pending' AND claimed_until > $1 AND claimed_by <> $2 GROUP BY claimed_by";
const char* const leaseNotification =
    "UPDATE notification_outbox SET claimed_by = $1, claimed_until = $2 WHERE id = $3";
const char* const markNotificationSent =
    "UPDATE notification_outbox SET state = 'sent', sent_at = $1, delivery = $2, last_error = '', claimed_by = NULL,"
    " claimed_until = 0 WHERE id = $3";
// Only a row still waiting and not leased to another sender: one whose
// lease ran out while its sender still tried may have been sent by the
// next one meanwhile.
const char* const markNotificationAttempt =
    "UPDATE notification_outbox SET attempts = attempts + 1, next_attempt_at = $1, last_error = $2, state = $3,"
    " claimed_by = NULL, claimed_until = 0"
    " WHERE id = $4 AND state = 'pending' AND (claimed_by IS NULL OR claimed_by = $5)";
const char* const markNotificationHeld = "UPDATE notification_outbox SET held = 1 WHERE id = $1";
// Mails sent since $1, one row per mail (a digest carries several rows).
const char* const mailsSentSince =
    "SELECT delivery, MAX(audience), MAX(member_asn) FROM notification_outbox"
    " WHERE channel = 'mail' AND state = 'sent' AND sent_at > $1 GROUP BY delivery";
// Per channel: rows sent, attempts that failed and were retried or given
// up, rows failed for good, rows waiting.
const char* const notificationCounts =
    "SELECT channel, SUM(CASE WHEN state = 'sent' THEN 1 ELSE 0 END), SUM(attempts),"
    " SUM(CASE WHEN state = 'failed' THEN 1 ELSE 0 END), SUM(CASE WHEN state = 'pending' THEN 1 ELSE 0 END)"
    " FROM notification_outbox GROUP BY channel ORDER BY channel";

// $3 is the source MAC, or NULL for any: a selection of one MAC names it
// outright (the MAC filter below), so that SQLite reads that MAC's frames
// through frames_by_mac instead of every frame of the window, which for a
// year is millions.
#define IXSENTRY_FRAME_FILTER_BY(mac)                                     \
  " WHERE (CAST($1 AS TEXT) IS NULL OR kind = CAST($1 AS TEXT))"          \
  " AND (CAST($2 AS BIGINT) IS NULL OR exchange_id = CAST($2 AS BIGINT))" \
  " AND " mac                                                             \
  " AND captured_at >= $4 AND captured_at < $5"                           \
  " AND (CAST($6 AS TEXT) IS NULL OR label = CAST($6 AS TEXT))"
#define IXSENTRY_FRAME_FILTER IXSENTRY_FRAME_FILTER_BY("(CAST($3 AS TEXT) IS NULL OR source_mac = CAST($3 AS TEXT))")
#define IXSENTRY_FRAME_MAC_FILTER IXSENTRY_FRAME_FILTER_BY("source_mac = CAST($3 AS TEXT)")

#define IXSENTRY_FRAME_SUMMARIES(filter, receipt)                                                                    \
  "SELECT id, kind, exchange_id, source_mac, label, captured_at, captured_nanos, received_at, LENGTH(frame), sender" \
  " FROM frames" filter receipt " ORDER BY captured_at DESC, id DESC LIMIT $7"
#define IXSENTRY_FRAME_CONTENTS(filter, receipt)                                                                      \
  "SELECT id, kind, exchange_id, source_mac, label, captured_at, captured_nanos, received_at, LENGTH(frame), sender," \
  " frame, interface_addresses FROM frames" filter receipt " ORDER BY captured_at, id LIMIT $7"
// Where frames are partitioned by receive time, $8 to $9 are the receive
// times frames captured in the window can have.
#define IXSENTRY_RECEIPT " AND received_at >= $8 AND received_at < $9"
const FrameStatements frameSummaries{
    IXSENTRY_FRAME_SUMMARIES(IXSENTRY_FRAME_FILTER, ""),
    IXSENTRY_FRAME_SUMMARIES(IXSENTRY_FRAME_FILTER, IXSENTRY_RECEIPT),
    IXSENTRY_FRAME_SUMMARIES(IXSENTRY_FRAME_MAC_FILTER, ""),
    IXSENTRY_FRAME_SUMMARIES(IXSENTRY_FRAME_MAC_FILTER, IXSENTRY_RECEIPT),
};
// The latest hour from which on the hourly history counts at least $7
// frames of one MAC in the window (filtered as the frame listings are, by
// the hours that start in it), newest first: where frames are partitioned,
// a MAC's newest frames are read from there on rather than from every
// partition of the window.
const char* const newestFramesHour =
    "SELECT hour FROM (SELECT hour, SUM(SUM(frames)) OVER (ORDER BY hour DESC) AS seen FROM hourly_history"
    " WHERE (CAST($1 AS TEXT) IS NULL OR kind = CAST($1 AS TEXT))"
    " AND (CAST($2 AS BIGINT) IS NULL OR exchange_id = CAST($2 AS BIGINT))"
    " AND source_mac = CAST($3 AS TEXT) AND hour >= $4 AND hour < $5"
    " AND (CAST($6 AS TEXT) IS NULL OR label = CAST($6 AS TEXT)) GROUP BY hour) counted"
    " WHERE seen >= $7 ORDER BY hour DESC LIMIT 1";
const FrameStatements frameContents{
    IXSENTRY_FRAME_CONTENTS(IXSENTRY_FRAME_FILTER, ""),
    IXSENTRY_FRAME_CONTENTS(IXSENTRY_FRAME_FILTER, IXSENTRY_RECEIPT),
    IXSENTRY_FRAME_CONTENTS(IXSENTRY_FRAME_MAC_FILTER, ""),
    IXSENTRY_FRAME_CONTENTS(IXSENTRY_FRAME_MAC_FILTER, IXSENTRY_RECEIPT),
};
#undef IXSENTRY_RECEIPT
#undef IXSENTRY_FRAME_SUMMARIES
#undef IXSENTRY_FRAME_CONTENTS
const char* const oneFrame =
    "SELECT id, kind, exchange_id, source_mac, label, captured_at, captured_nanos, received_at, LENGTH(frame), sender,"
    " frame, interface_addresses FROM frames WHERE id = $1";
#undef IXSENTRY_FRAME_FILTER
#undef IXSENTRY_FRAME_MAC_FILTER
#undef IXSENTRY_FRAME_FILTER_BY

const char* const totals =
    "SELECT (SELECT COUNT(*) FROM batches), (SELECT COUNT(*) FROM frames),"
    " (SELECT COALESCE(SUM(withheld / 1000000), 0) FROM batches),"
    " (SELECT COALESCE(SUM(withheld % 1000000), 0) FROM batches)";
const char* const withheldReceived =
    "SELECT COALESCE(SUM(withheld / 1000000), 0), COALESCE(SUM(withheld % 1000000), 0) FROM batches"
    " WHERE received_at >= $1 AND received_at < $2";

}  // namespace sql

}  // namespace ixsentry::receiver
