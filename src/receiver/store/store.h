// Where received batches are kept. One store, two databases: SQLite in a
// single file for one daemon, PostgreSQL for a fleet posting to one receiver.
// Its sides are interfaces of their own (batch_writer.h, history_reader.h,
// notification_outbox.h, quarantine_runs.h, retention_store.h,
// incident_sweep.h, incident_actions.h, neighbour_store.h, incident_rebuild.h), so that each part is handed only the
// side it uses. Both run the same versioned schema and the same statements (placeholders $1, $2, ... in order of first
// use, which both understand), all prepared with bound parameters.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "receiver/store/batch_writer.h"
#include "receiver/store/ended_sessions.h"
#include "receiver/store/exchange_policy.h"
#include "receiver/store/history_reader.h"
#include "receiver/store/incident_actions.h"
#include "receiver/store/incident_rebuild.h"
#include "receiver/store/incident_sweep.h"
#include "receiver/store/neighbour_store.h"
#include "receiver/store/notification_outbox.h"
#include "receiver/store/quarantine_runs.h"
#include "receiver/store/received_batch.h"
#include "receiver/store/retention_store.h"

namespace ixsentry::receiver {

// When an incident is over: quiet for `quietSeconds` after its last frame it
// resolves; a report within `reopenSeconds` of resolving reopens it, a later
// one starts a new incident. An exchange's own policy may say otherwise for
// its LAN, allow labels there, and keep labels from its members.
struct IncidentPolicy {
  int64_t quietSeconds = 24 * 3600;
  int64_t reopenSeconds = 7 * 86400;
  // Null: the periods above on every exchange LAN, every label opening
  // incidents and told to members.
  std::shared_ptr<const ExchangePolicy> exchanges = nullptr;
  // The name the member export gives an exchange LAN, for a policy that
  // names them; null or nullopt where none is known.
  std::function<std::optional<std::string>(int64_t exchangeId)> exchangeName = nullptr;

  ExchangeRules rulesFor(int64_t exchangeId) const;
  // The shortest quiet period of any exchange LAN.
  int64_t shortestQuiet() const;
};

// The whole store, as its owner opens and sets it up. Each part of the
// receiver is handed the side it uses.
class Store : public BatchWriter,
              public HistoryReader,
              public NotificationOutbox,
              public NotificationLog,
              public QuarantineRunStore,
              public RetentionStore,
              public IncidentSweep,
              public IncidentActions,
              public EndedSessions,
              public NeighbourStore,
              public IncidentRebuildStore {
 public:
  ~Store() override = default;

  // Creates the schema or brings it up to the newest version. Safe to run on
  // every start.
  virtual Result<void> migrate() = 0;
  // The newest schema version applied.
  virtual int64_t schemaVersion() = 0;

  // How batches stored from now on open and resolve incidents.
  virtual void setIncidentPolicy(IncidentPolicy policy) = 0;
  // Who hears of incidents from now on; events write their rows with them.
  virtual void setNotificationRouting(NotificationRouting routing) = 0;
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
