// What operators write: acknowledgements and notes on incidents (with the
// NOC's webhook rows they cause) and silences, and what the notifications
// and pages read of them.
#include <algorithm>

#include "receiver/store/sql_store.h"

namespace ixsentry::receiver {

namespace {

const char* const addRemarkStatement =
    "INSERT INTO incident_remarks (incident_id, at, kind, author, body) VALUES ($1, $2, $3, $4, $5)";
// Lets addRemark tell an unknown incident, answered with false, from a failed statement.
const char* const incidentExists = "SELECT id FROM incidents WHERE id = $1";
// Ordered by id so that, of several acknowledgements in one stretch, readRemarks ends up with the
// one written last.
const char* const incidentRemarks =
    "SELECT at, kind, author, body FROM incident_remarks WHERE incident_id = $1 ORDER BY id";

// readSilence reads these columns by position, so a change of order or number has to be made there
// too. The text ends in the FROM clause on purpose: incidentSilences continues it with a second
// table, silenceList with its ORDER BY.
#define IXSENTRY_SILENCE_COLUMNS                                                                                 \
  "SELECT s.id, s.exchange_id, s.member_asn, s.source_mac, s.label, s.starts_at, s.ends_at, s.reason, s.author," \
  " s.created_at, s.ended_by FROM silences s"
// RETURNING makes the insert yield a row, which is how addSilence learns the new id.
const char* const insertSilence =
    "INSERT INTO silences (exchange_id, member_asn, source_mac, label, starts_at, ends_at, reason, author, created_at,"
    " ended_by) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, NULL) RETURNING id";
// A silence ends once: the first to end it is named, and the time it was
// to start stays no later than its end.
const char* const endSilenceStatement =
    "UPDATE silences SET ends_at = $1, ended_by = $2,"
    " starts_at = CASE WHEN starts_at > $1 THEN $1 ELSE starts_at END WHERE id = $3 AND ends_at > $1";
// Silences not yet over come first, the soonest to end on top; then the ended ones, the latest
// ended on top, which is what the negated time does. With $1 = 100, ends of 60, 150, 90 and 120
// are listed as 120, 150, 90, 60. The limit therefore cuts off the longest-ended silences first.
const char* const silenceList = IXSENTRY_SILENCE_COLUMNS
    " ORDER BY CASE WHEN s.ends_at > $1 THEN 0 ELSE 1 END,"
    " CASE WHEN s.ends_at > $1 THEN s.ends_at ELSE -s.ends_at END, s.id LIMIT $2";
// A silence holds from starts_at up to, but not at, ends_at: the same bounds for which
// silenceStateAt says "active".
const char* const incidentSilences = IXSENTRY_SILENCE_COLUMNS
    ", incidents i WHERE i.id = $1 AND s.starts_at <= $2 AND s.ends_at > $2 AND" IXSENTRY_SILENCE_MATCHES
    " ORDER BY s.ends_at DESC, s.id";
// Open incidents acknowledged since their last change of state.
const char* const acknowledgedCounts =
    "SELECT i.exchange_id, i.label, COUNT(*) FROM incidents i WHERE i.state = 'open' AND EXISTS (SELECT 1 FROM"
    " incident_remarks r WHERE r.incident_id = i.id AND r.kind = 'acknowledged' AND r.at >= (SELECT MAX(e.at) FROM"
    " incident_events e WHERE e.incident_id = i.id)) GROUP BY i.exchange_id, i.label ORDER BY i.exchange_id, i.label";
// EXISTS rather than a join, so that an incident held by two silences counts once.
const char* const silencedCounts =
    "SELECT i.exchange_id, i.label, COUNT(*) FROM incidents i WHERE i.state = 'open' AND EXISTS (SELECT 1 FROM"
    " silences s WHERE s.starts_at <= $1 AND s.ends_at > $1 AND" IXSENTRY_SILENCE_MATCHES
    ") GROUP BY i.exchange_id, i.label ORDER BY i.exchange_id, i.label";
// Ended again (signed out on two receivers at once), it stays ended.
const char* const insertEndedSession =
    "INSERT INTO ended_sessions (session_id, expires_at) VALUES ($1, $2) ON CONFLICT (session_id) DO NOTHING";
// A few at a time, so that a sign-out never waits on a long delete.
const char* const forgetExpiredSessions =
    "DELETE FROM ended_sessions WHERE session_id IN (SELECT session_id FROM ended_sessions WHERE expires_at <= $1"
    " ORDER BY expires_at LIMIT 100)";
// Being listed is enough: expires_at only decides when the row may be deleted.
const char* const endedSession = "SELECT 1 FROM ended_sessions WHERE session_id = $1";
#undef IXSENTRY_SILENCE_COLUMNS

// Expects the columns of IXSENTRY_SILENCE_COLUMNS in their order. Null columns leave their fields
// unset, which keeps "not given" apart from an empty text.
Silence readSilence(const Row& row) {
  Silence silence;
  silence.id = row.integer(0);
  silence.exchangeId = row.optionalInteger(1);
  silence.asn = row.optionalInteger(2);
  if (!row.isNull(3)) silence.sourceMAC = row.text(3);
  if (!row.isNull(4)) silence.label = row.text(4);
  silence.starts = row.integer(5);
  silence.ends = row.integer(6);
  silence.reason = row.text(7);
  silence.author = row.text(8);
  silence.created = row.integer(9);
  if (!row.isNull(10)) silence.endedBy = row.text(10);
  return silence;
}

}  // namespace

// The end is tested first, which matters for a silence ended before it began: one due to start at
// 80 and ended at 50 is stored as 50 to 50, and from then on reads as expired, not pending.
const char* silenceStateAt(const Silence& silence, int64_t now) {
  if (silence.ends <= now) return "expired";
  return silence.starts > now ? "pending" : "active";
}

// Takes no lock and begins no transaction of its own: addRemark calls it with writeMutex_ held and
// its transaction open, and locking the mutex again there would deadlock.
Result<bool> SQLStore::silencedNow(int64_t incident, int64_t now) {
  bool silenced = false;
  Result<void> found = writeQuery(incidentSilences, {incident, now}, [&silenced](const Row&) { silenced = true; });
  if (!found) return std::unexpected(found.error());
  return silenced;
}

// Returns false when there is no such incident, with nothing written. The remark and its webhook
// rows are written between one begin and finish, and `kind` serves both as the remark's kind and
// as the event the webhooks are told of.
Result<bool> SQLStore::addRemark(int64_t incidentId, const char* kind, const std::string& author,
                                 const std::string& text, int64_t at) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (Result<void> begun = begin(); !begun) return std::unexpected(begun.error());
  // The steps sit in a lambda so that each early return, error or not, still passes through finish
  // below; a direct return would leave the transaction open.
  Result<bool> done = [&]() -> Result<bool> {
    bool exists = false;
    Result<void> found = writeQuery(incidentExists, {incidentId}, [&exists](const Row&) { exists = true; });
    if (!found) return std::unexpected(found.error());
    if (!exists) return false;
    Result<int64_t> added = write(addRemarkStatement, {incidentId, at, std::string(kind), author, text});
    if (!added) return std::unexpected(added.error());
    // The NOC's chat hears who took an incident on and what they noted;
    // mail stays for the incident's own changes. A silenced incident
    // tells nobody anything.
    Result<bool> silenced = silencedNow(incidentId, at);
    if (!silenced) return std::unexpected(silenced.error());
    // Still true: the remark is already inserted, only the notifications are left out.
    if (*silenced) return true;
    OutboxEntry entry;
    entry.incidentId = incidentId;
    entry.event = kind;
    entry.eventAt = at;
    entry.createdAt = at;
    entry.state = notification::pending;
    entry.audience = notification::noc;
    entry.channel = notification::webhook;
    // One row per webhook, differing only in recipient; without webhooks just the remark is kept.
    for (const std::string& webhook : routing_.webhooks) {
      entry.recipient = webhook;
      if (Result<void> queued = queueNotification(entry); !queued) return std::unexpected(queued.error());
    }
    return true;
  }();
  return finish(std::move(done));
}

// Needs detail.incident and detail.events filled beforehand, the events oldest first. The
// acknowledgement is settled before the merge, because afterwards the last event could be a remark
// instead of a change of state.
Result<void> SQLStore::readRemarks(IncidentDetail& detail) {
  std::vector<IncidentEvent> remarks;
  Result<void> done = read(incidentRemarks, {detail.incident.id}, [&remarks](const Row& row) {
    remarks.push_back({row.integer(0), row.text(1), row.text(2), row.text(3)});
  });
  if (!done) return done;
  // An acknowledgement lasts until the incident next changes state.
  const int64_t stretch = detail.events.empty() ? 0 : detail.events.back().at;
  // Later matches overwrite earlier ones. With the last change of state at 300, an acknowledgement
  // at 200 has lapsed and one at 350 counts; one at exactly 300 counts too.
  for (const IncidentEvent& remark : remarks) {
    if (remark.event == remark::acknowledged && remark.at >= stretch) detail.acknowledged = remark;
  }
  std::vector<IncidentEvent> merged;
  merged.reserve(detail.events.size() + remarks.size());
  // At equal times std::merge takes from the first range first, so a change of state is listed
  // before a remark made in the same second.
  std::merge(detail.events.begin(), detail.events.end(), remarks.begin(), remarks.end(), std::back_inserter(merged),
             [](const IncidentEvent& a, const IncidentEvent& b) { return a.at < b.at; });
  detail.events = std::move(merged);
  return {};
}

// Scope fields left unset are stored as null. The id is read from the returned row, hence
// writeQuery and not write.
Result<int64_t> SQLStore::addSilence(const Silence& silence) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (Result<void> begun = begin(); !begun) return std::unexpected(begun.error());
  int64_t id = 0;
  Result<void> added =
      writeQuery(insertSilence,
                 {orNull(silence.exchangeId), orNull(silence.asn), orNull(silence.sourceMAC), orNull(silence.label),
                  silence.starts, silence.ends, silence.reason, silence.author, silence.created},
                 [&id](const Row& row) { id = row.integer(0); });
  if (!added) return finish(Result<int64_t>(std::unexpected(added.error())));
  return finish(Result<int64_t>(id));
}

// False when no row changed: the id is unknown or the silence was already over, and then the name
// of whoever ended it first stays.
Result<bool> SQLStore::endSilence(int64_t id, const std::string& by, int64_t now) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (Result<void> begun = begin(); !begun) return std::unexpected(begun.error());
  Result<int64_t> ended = write(endSilenceStatement, {now, by, id});
  if (!ended) return finish(Result<bool>(std::unexpected(ended.error())));
  return finish(Result<bool>(*ended > 0));
}

Result<std::vector<Silence>> SQLStore::silences(int64_t now, int64_t limit) {
  std::vector<Silence> found;
  Result<void> done = read(silenceList, {now, limit}, [&found](const Row& row) { found.push_back(readSilence(row)); });
  if (!done) return std::unexpected(done.error());
  return found;
}

// Runs the same statement as silencedNow, so the silences listed are the ones that hold
// notifications back at `now`, the last to end first.
Result<std::vector<Silence>> SQLStore::silencesOf(int64_t incidentId, int64_t now) {
  std::vector<Silence> found;
  Result<void> done =
      read(incidentSilences, {incidentId, now}, [&found](const Row& row) { found.push_back(readSilence(row)); });
  if (!done) return std::unexpected(done.error());
  return found;
}

// The two counts are independent: an open incident both acknowledged and silenced is in each. An
// exchange and label with no such incident has no entry, not a zero.
Result<OperatorTotals> SQLStore::operatorTotals(int64_t now) {
  OperatorTotals totals;
  Result<void> done = read(acknowledgedCounts, {}, [&totals](const Row& row) {
    totals.acknowledged.push_back({row.integer(0), row.text(1), row.integer(2)});
  });
  if (done) {
    done = read(silencedCounts, {now}, [&totals](const Row& row) {
      totals.silenced.push_back({row.integer(0), row.text(1), row.integer(2)});
    });
  }
  if (!done) return std::unexpected(done.error());
  return totals;
}

// Each sign-out clears up to 100 expired rows before adding its own, so a backlog shrinks over
// several calls without a separate cleanup job.
Result<void> SQLStore::endSession(const std::string& id, int64_t expires, int64_t now) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (Result<void> begun = begin(); !begun) return std::unexpected(begun.error());
  Result<int64_t> done = write(forgetExpiredSessions, {now});
  if (done) done = write(insertEndedSession, {id, expires});
  if (!done) return finish(Result<void>(std::unexpected(done.error())));
  return finish(Result<void>());
}

// False does not mean the session is still valid: the row of an ended session may be deleted once
// its expiry has passed.
Result<bool> SQLStore::sessionEnded(const std::string& id) {
  bool ended = false;
  Result<void> done = read(endedSession, {id}, [&ended](const Row&) { ended = true; });
  if (!done) return std::unexpected(done.error());
  return ended;
}

}  // namespace ixsentry::receiver
