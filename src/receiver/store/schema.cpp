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
      {5,
       {
           // Counts per source MAC, label and hour, written with the frames
           // and kept longer than they are, so that the overview of a long
           // window adds up hours rather than frames. The member is the one
           // the export gave the MAC when the frames arrived.
           "CREATE TABLE hourly_history ("
           " kind TEXT NOT NULL,"
           " hour BIGINT NOT NULL,"
           " exchange_id BIGINT NOT NULL,"
           " source_mac TEXT NOT NULL,"
           " label TEXT NOT NULL,"
           " frames BIGINT NOT NULL,"
           " first_seen BIGINT NOT NULL,"
           " last_seen BIGINT NOT NULL,"
           " member_asn BIGINT,"
           " member_name TEXT NOT NULL,"
           " PRIMARY KEY (kind, hour, exchange_id, source_mac, label)){{keyed}}",
           "CREATE INDEX hourly_history_by_mac ON hourly_history (source_mac, hour)",
           "CREATE INDEX hourly_history_by_member ON hourly_history (member_asn, hour)",
           // The same per day: a window of months adds up days.
           "CREATE TABLE daily_history ("
           " kind TEXT NOT NULL,"
           " day BIGINT NOT NULL,"
           " exchange_id BIGINT NOT NULL,"
           " source_mac TEXT NOT NULL,"
           " label TEXT NOT NULL,"
           " frames BIGINT NOT NULL,"
           " first_seen BIGINT NOT NULL,"
           " last_seen BIGINT NOT NULL,"
           " PRIMARY KEY (kind, day, exchange_id, source_mac, label)){{keyed}}",
           // Records the daemons counted but did not send, by hour of receipt.
           "CREATE TABLE withheld_history (hour BIGINT PRIMARY KEY, records BIGINT NOT NULL)",
           // One row per incident: a member (or, without one, a MAC) sending
           // one label on one exchange LAN. `subject` is "AS<n>" or the MAC.
           "CREATE TABLE incidents ("
           " id {{id}},"
           " exchange_id BIGINT NOT NULL,"
           " subject TEXT NOT NULL,"
           " member_asn BIGINT,"
           " member_name TEXT NOT NULL,"
           " label TEXT NOT NULL,"
           " state TEXT NOT NULL,"
           " opened_at BIGINT NOT NULL,"
           " last_seen BIGINT NOT NULL,"
           " resolved_at BIGINT,"
           " reopen_count BIGINT NOT NULL,"
           " frames BIGINT NOT NULL)",
           "CREATE INDEX incidents_by_subject ON incidents (exchange_id, subject, label, id)",
           "CREATE INDEX incidents_by_state ON incidents (state, last_seen)",
           "CREATE TABLE incident_days ("
           " incident_id BIGINT NOT NULL REFERENCES incidents (id) ON DELETE CASCADE,"
           " day BIGINT NOT NULL,"
           " frames BIGINT NOT NULL,"
           " PRIMARY KEY (incident_id, day))",
           "CREATE TABLE incident_macs ("
           " incident_id BIGINT NOT NULL REFERENCES incidents (id) ON DELETE CASCADE,"
           " source_mac TEXT NOT NULL,"
           " PRIMARY KEY (incident_id, source_mac))",
           // Every change of state with its time, oldest first by id.
           "CREATE TABLE incident_events ("
           " id {{id}},"
           " incident_id BIGINT NOT NULL REFERENCES incidents (id) ON DELETE CASCADE,"
           " at BIGINT NOT NULL,"
           " event TEXT NOT NULL)",
           "CREATE INDEX incident_events_by_incident ON incident_events (incident_id, id)",
           // The frames a database already holds become its history.
           "INSERT INTO hourly_history (kind, hour, exchange_id, source_mac, label, frames, first_seen, last_seen,"
           " member_asn, member_name)"
           " SELECT kind, captured_at - ((captured_at % 3600) + 3600) % 3600, exchange_id, source_mac, label,"
           " COUNT(*), MIN(captured_at), MAX(captured_at), NULL, '' FROM frames"
           " GROUP BY kind, captured_at - ((captured_at % 3600) + 3600) % 3600, exchange_id, source_mac, label",
           "INSERT INTO daily_history (kind, day, exchange_id, source_mac, label, frames, first_seen, last_seen)"
           " SELECT kind, hour - ((hour % 86400) + 86400) % 86400, exchange_id, source_mac, label,"
           " SUM(frames), MIN(first_seen), MAX(last_seen) FROM hourly_history"
           " GROUP BY kind, hour - ((hour % 86400) + 86400) % 86400, exchange_id, source_mac, label",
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
      {7,
       {
           // The same counts per calendar month: a window of a year adds up
           // a dozen months and the days at its ends, not every day of every
           // sender in it.
           "CREATE TABLE monthly_history ("
           " kind TEXT NOT NULL,"
           " month BIGINT NOT NULL,"
           " exchange_id BIGINT NOT NULL,"
           " source_mac TEXT NOT NULL,"
           " label TEXT NOT NULL,"
           " frames BIGINT NOT NULL,"
           " first_seen BIGINT NOT NULL,"
           " last_seen BIGINT NOT NULL,"
           " PRIMARY KEY (kind, month, exchange_id, source_mac, label)){{keyed}}",
           "INSERT INTO monthly_history (kind, month, exchange_id, source_mac, label, frames, first_seen, last_seen)"
           " SELECT kind, {{month_of_day}}, exchange_id, source_mac, label, SUM(frames), MIN(first_seen),"
           " MAX(last_seen) FROM daily_history GROUP BY kind, {{month_of_day}}, exchange_id, source_mac, label",
           // On PostgreSQL the frames are kept in a partition per day of
           // receipt, so that retention drops whole days rather than
           // deleting millions of rows one by one. Frame ids carry on from
           // the table's own numbering; the key holds the receive time
           // because a partitioned table's keys must.
           "{{postgresql}}ALTER TABLE frames RENAME TO frames_unpartitioned",
           "{{postgresql}}ALTER INDEX frames_by_mac RENAME TO frames_unpartitioned_by_mac",
           "{{postgresql}}ALTER INDEX frames_by_batch RENAME TO frames_unpartitioned_by_batch",
           "{{postgresql}}ALTER INDEX frames_by_received RENAME TO frames_unpartitioned_by_received",
           "{{postgresql}}ALTER INDEX frames_by_time RENAME TO frames_unpartitioned_by_time",
           "{{postgresql}}ALTER TABLE frames_unpartitioned RENAME CONSTRAINT frames_pkey TO frames_unpartitioned_pkey",
           "{{postgresql}}CREATE SEQUENCE frames_id_sequence",
           "{{postgresql}}SELECT setval('frames_id_sequence',"
           " COALESCE((SELECT MAX(id) FROM frames_unpartitioned), 0) + 1, false)",
           "{{postgresql}}CREATE TABLE frames ("
           " id BIGINT NOT NULL DEFAULT nextval('frames_id_sequence'),"
           " batch_id BIGINT NOT NULL REFERENCES batches (id) ON DELETE CASCADE,"
           " kind TEXT NOT NULL,"
           " exchange_id BIGINT NOT NULL,"
           " source_mac TEXT NOT NULL,"
           " label TEXT NOT NULL,"
           " frame BYTEA NOT NULL,"
           " captured_at BIGINT NOT NULL,"
           " captured_nanos BIGINT NOT NULL,"
           " received_at BIGINT NOT NULL,"
           " interface_addresses TEXT NOT NULL,"
           " sender TEXT NOT NULL,"
           " PRIMARY KEY (id, received_at)) PARTITION BY RANGE (received_at)",
           "{{postgresql}}ALTER SEQUENCE frames_id_sequence OWNED BY frames.id",
           "{{postgresql}}CREATE INDEX frames_by_mac ON frames (source_mac, captured_at)",
           "{{postgresql}}CREATE INDEX frames_by_batch ON frames (batch_id)",
           "{{postgresql}}CREATE INDEX frames_by_received ON frames (received_at)",
           "{{postgresql}}CREATE INDEX frames_by_time ON frames (kind, captured_at, exchange_id, source_mac, label)",
           "{{postgresql}}DO $$ DECLARE day BIGINT; BEGIN"
           " FOR day IN SELECT DISTINCT received_at - ((received_at % 86400) + 86400) % 86400"
           " FROM frames_unpartitioned LOOP"
           " EXECUTE format('CREATE TABLE %I PARTITION OF frames FOR VALUES FROM (%s) TO (%s)',"
           " 'frames_' || to_char(to_timestamp(day) AT TIME ZONE 'UTC', 'YYYYMMDD'), day, day + 86400);"
           " END LOOP; END $$",
           "{{postgresql}}INSERT INTO frames (id, batch_id, kind, exchange_id, source_mac, label, frame, captured_at,"
           " captured_nanos, received_at, interface_addresses, sender)"
           " SELECT id, batch_id, kind, exchange_id, source_mac, label, frame, captured_at, captured_nanos,"
           " received_at, interface_addresses, sender FROM frames_unpartitioned",
           // How much later than captured the frames of each day of receipt
           // arrived, at least and at most (seconds; negative where a
           // daemon's clock runs ahead): what the frames of a span of
           // capture times can have as receive times, and so which
           // partitions hold them.
           "{{postgresql}}CREATE TABLE frame_receipt_lags ("
           " day BIGINT PRIMARY KEY,"
           " earliest BIGINT NOT NULL,"
           " latest BIGINT NOT NULL)",
           "{{postgresql}}INSERT INTO frame_receipt_lags (day, earliest, latest)"
           " SELECT received_at - ((received_at % 86400) + 86400) % 86400, MIN(received_at - captured_at),"
           " MAX(received_at - captured_at) FROM frames_unpartitioned"
           " GROUP BY received_at - ((received_at % 86400) + 86400) % 86400",
           "{{postgresql}}DROP TABLE frames_unpartitioned",
       }},
      {8,
       {
           // What is to be told to whom about an incident, written in the
           // transaction of the event that causes it, so that an event is
           // never kept without its notifications nor the other way round.
           // The sender marks a row sent only once the server took it.
           // `recipient` holds mail addresses ("a@x,b@y") or a webhook's
           // host and key (never its URL, which may carry a secret);
           // `delivery` is the first row of the mail that carried the row,
           // so a digest of many rows counts as one mail.
           "CREATE TABLE notification_outbox ("
           " id {{id}},"
           " incident_id BIGINT NOT NULL REFERENCES incidents (id) ON DELETE CASCADE,"
           " event TEXT NOT NULL,"
           " event_at BIGINT NOT NULL,"
           " audience TEXT NOT NULL,"
           " channel TEXT NOT NULL,"
           " recipient TEXT NOT NULL,"
           " member_asn BIGINT,"
           " created_at BIGINT NOT NULL,"
           " state TEXT NOT NULL,"
           " held BIGINT NOT NULL,"
           " attempts BIGINT NOT NULL,"
           " next_attempt_at BIGINT NOT NULL,"
           " sent_at BIGINT,"
           " delivery BIGINT,"
           " last_error TEXT NOT NULL)",
           "CREATE INDEX notification_outbox_due ON notification_outbox (state, next_attempt_at)",
           "CREATE INDEX notification_outbox_by_incident ON notification_outbox (incident_id, id)",
           "CREATE INDEX notification_outbox_by_sent ON notification_outbox (sent_at)",
       }},
  };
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
const char* const insertFrame =
    "INSERT INTO frames (batch_id, kind, exchange_id, source_mac, label, frame, captured_at, captured_nanos,"
    " received_at, interface_addresses, sender) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)";

const char* const pruneFrames = "DELETE FROM frames WHERE received_at < $1";
const char* const pruneBatches = "DELETE FROM batches WHERE received_at < $1";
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

const char* const withheld = "SELECT COALESCE(SUM(records), 0) FROM withheld_history WHERE hour >= $1 AND hour < $2";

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
    " ON CONFLICT (hour) DO UPDATE SET records = withheld_history.records + excluded.records";

const char* const pruneHourlyHistory = "DELETE FROM hourly_history WHERE hour < $1";
const char* const pruneDailyHistory = "DELETE FROM daily_history WHERE day < $1";
const char* const pruneMonthlyHistory = "DELETE FROM monthly_history WHERE month < $1";
const char* const pruneWithheld = "DELETE FROM withheld_history WHERE hour < $1";
const char* const pruneIncidents = "DELETE FROM incidents WHERE state = 'resolved' AND resolved_at < $1";

// The newest incident of each key given: exchange, subject, label.
const ManyRows latestIncidents{
    "SELECT id, state, last_seen, resolved_at, exchange_id, subject, label FROM incidents WHERE id IN"
    " (SELECT MAX(id) FROM incidents WHERE (exchange_id, subject, label) IN (VALUES ",
    ") GROUP BY exchange_id, subject, label)",
    {"BIGINT", "TEXT", "TEXT"}};
const char* const openIncident =
    "INSERT INTO incidents (exchange_id, subject, member_asn, member_name, label, state, opened_at, last_seen,"
    " resolved_at, reopen_count, frames) VALUES ($1, $2, $3, $4, $5, 'open', $6, $7, NULL, 0, 0) RETURNING id";
const char* const reopenIncident =
    "UPDATE incidents SET state = 'open', resolved_at = NULL, reopen_count = reopen_count + 1 WHERE id = $1";
// Each row: incident, last frame, frames, member name.
const ManyRows reportIncidents{
    "UPDATE incidents SET last_seen = CASE WHEN v.column2 > incidents.last_seen THEN v.column2"
    " ELSE incidents.last_seen END, frames = incidents.frames + v.column3, member_name = v.column4 FROM (VALUES ",
    ") AS v WHERE incidents.id = v.column1",
    {"BIGINT", "BIGINT", "BIGINT", "TEXT"}};
const char* const resolveIncident = "UPDATE incidents SET state = 'resolved', resolved_at = $1 WHERE id = $2";
const char* const quietIncidents = "SELECT id, last_seen FROM incidents WHERE state = 'open' AND last_seen <= $1";
const char* const addIncidentEvent = "INSERT INTO incident_events (incident_id, at, event) VALUES ($1, $2, $3)";
const ManyRows addIncidentDays{
    "INSERT INTO incident_days (incident_id, day, frames) VALUES ",
    " ON CONFLICT (incident_id, day) DO UPDATE SET frames = incident_days.frames + excluded.frames",
    {nullptr, nullptr, nullptr}};
const ManyRows addIncidentMACs{
    "INSERT INTO incident_macs (incident_id, source_mac) VALUES ", " ON CONFLICT DO NOTHING", {nullptr, nullptr}};

#define IXSENTRY_INCIDENT_COLUMNS                                                                              \
  "SELECT id, exchange_id, subject, member_asn, member_name, label, state, opened_at, last_seen, resolved_at," \
  " reopen_count, frames FROM incidents"
const char* const incidentList = IXSENTRY_INCIDENT_COLUMNS
    " WHERE (CAST($1 AS BIGINT) IS NULL OR exchange_id = CAST($1 AS BIGINT))"
    " AND (CAST($2 AS BIGINT) IS NULL OR member_asn = CAST($2 AS BIGINT))"
    " AND (CAST($3 AS TEXT) IS NULL OR id IN (SELECT incident_id FROM incident_macs WHERE source_mac = CAST($3 AS "
    "TEXT)))"
    " AND (CAST($4 AS TEXT) IS NULL OR label = CAST($4 AS TEXT))"
    " AND (CAST($5 AS TEXT) IS NULL OR state = CAST($5 AS TEXT))"
    " ORDER BY CASE WHEN state = 'open' THEN 0 ELSE 1 END, last_seen DESC, id DESC LIMIT $6";
const char* const oneIncident = IXSENTRY_INCIDENT_COLUMNS " WHERE id = $1";
#undef IXSENTRY_INCIDENT_COLUMNS
const char* const incidentMACs = "SELECT source_mac FROM incident_macs WHERE incident_id = $1 ORDER BY source_mac";
const char* const incidentDays = "SELECT day, frames FROM incident_days WHERE incident_id = $1 ORDER BY day";
const char* const incidentEvents = "SELECT at, event FROM incident_events WHERE incident_id = $1 ORDER BY id";
const char* const openIncidentCounts =
    "SELECT exchange_id, label, COUNT(*) FROM incidents WHERE state = 'open' GROUP BY exchange_id, label"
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
// or reopening) began by $1, with when the member was last told of it.
const char* const persistingIncidents =
    "SELECT i.id, i.member_asn, s.since, t.told FROM incidents i"
    " JOIN (SELECT incident_id, MAX(at) AS since FROM incident_events WHERE event <> 'resolved'"
    " GROUP BY incident_id) s ON s.incident_id = i.id"
    " LEFT JOIN (SELECT incident_id, MAX(event_at) AS told FROM notification_outbox"
    " WHERE audience = 'member' AND event = 'persisting' GROUP BY incident_id) t ON t.incident_id = i.id"
    " WHERE i.state = 'open' AND i.member_asn IS NOT NULL AND s.since <= $1 ORDER BY i.id";
const char* const dueNotifications =
    IXSENTRY_OUTBOX_COLUMNS " WHERE state = 'pending' AND next_attempt_at <= $1 ORDER BY id LIMIT $2";
const char* const incidentNotifications = IXSENTRY_OUTBOX_COLUMNS " WHERE incident_id = $1 ORDER BY id";
#undef IXSENTRY_OUTBOX_COLUMNS
const char* const markNotificationSent =
    "UPDATE notification_outbox SET state = 'sent', sent_at = $1, delivery = $2, last_error = '' WHERE id = $3";
const char* const markNotificationAttempt =
    "UPDATE notification_outbox SET attempts = attempts + 1, next_attempt_at = $1, last_error = $2, state = $3"
    " WHERE id = $4";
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

#define IXSENTRY_FRAME_FILTER                                             \
  " WHERE (CAST($1 AS TEXT) IS NULL OR kind = CAST($1 AS TEXT))"          \
  " AND (CAST($2 AS BIGINT) IS NULL OR exchange_id = CAST($2 AS BIGINT))" \
  " AND (CAST($3 AS TEXT) IS NULL OR source_mac = CAST($3 AS TEXT))"      \
  " AND captured_at >= $4 AND captured_at < $5"                           \
  " AND (CAST($6 AS TEXT) IS NULL OR label = CAST($6 AS TEXT))"

#define IXSENTRY_FRAME_SUMMARIES(receipt)                                                                            \
  "SELECT id, kind, exchange_id, source_mac, label, captured_at, captured_nanos, received_at, LENGTH(frame), sender" \
  " FROM frames" IXSENTRY_FRAME_FILTER receipt " ORDER BY captured_at DESC, id DESC LIMIT $7"
#define IXSENTRY_FRAME_CONTENTS(receipt)                                                                              \
  "SELECT id, kind, exchange_id, source_mac, label, captured_at, captured_nanos, received_at, LENGTH(frame), sender," \
  " frame, interface_addresses FROM frames" IXSENTRY_FRAME_FILTER receipt " ORDER BY captured_at, id LIMIT $7"
// Where frames are partitioned by receive time, $8 to $9 are the receive
// times frames captured in the window can have.
#define IXSENTRY_RECEIPT " AND received_at >= $8 AND received_at < $9"
const char* const frameSummaries = IXSENTRY_FRAME_SUMMARIES("");
const char* const frameSummariesByReceipt = IXSENTRY_FRAME_SUMMARIES(IXSENTRY_RECEIPT);
const char* const frameContents = IXSENTRY_FRAME_CONTENTS("");
const char* const frameContentsByReceipt = IXSENTRY_FRAME_CONTENTS(IXSENTRY_RECEIPT);
#undef IXSENTRY_RECEIPT
#undef IXSENTRY_FRAME_SUMMARIES
#undef IXSENTRY_FRAME_CONTENTS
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
