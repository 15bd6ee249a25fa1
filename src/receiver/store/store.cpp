/*
 * Chooses the storage backend by the prefix of the database string, builds the form of that string
 * shown in the log, and turns an incident into the frame selection covering its exchange, label
 * and time span.
 */
#include "receiver/store/store.h"

#include "common/url_redaction.h"

namespace ixsentry::receiver {

std::string databaseDisplayName(const std::string& db) {
  if (!(db.starts_with("postgresql://") || db.starts_with("postgres://"))) return db;
  std::string shown = redactedURL(db);
  const size_t parameters = shown.find_first_of("?#");
  if (parameters != std::string::npos) shown.erase(parameters);
  return shown;
}

FrameSelection incidentFrames(const Incident& incident, int64_t limit) {
  FrameSelection selection;
  selection.kind = BatchKind::KnownBad;
  selection.exchangeId = incident.exchangeId;
  selection.label = incident.label;
  selection.from = incident.opened;
  // One past lastSeen, so the last frame stays inside a range whose end is excluded: opened 100
  // and lastSeen 160 select 100 to 161.
  selection.to = incident.lastSeen + 1;
  selection.limit = limit;
  return selection;
}

Result<std::unique_ptr<Store>> openStore(const std::string& db) {
  if (db.starts_with("postgresql://") || db.starts_with("postgres://")) {
#ifdef IXSENTRY_RECEIVER_POSTGRESQL
    return openPostgresStore(db);
#else
    // The URL is not repeated: it may carry a password, in its user part or
    // in its parameters.
    return fail("PostgreSQL storage is not available in this build");
#endif
  }
  return openSQLiteStore(db);
}

}  // namespace ixsentry::receiver
