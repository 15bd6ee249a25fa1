// The history and the incidents: what storing a batch adds to them, how
// incidents resolve when they go quiet, and their read side.
#include <algorithm>

#include "receiver/store/batch_history.h"
#include "receiver/store/schema.h"
#include "receiver/store/sql_store.h"

namespace ixsentry::receiver {

const char* incidentStateName(IncidentState state) { return state == IncidentState::Open ? "open" : "resolved"; }

std::optional<IncidentState> incidentStateNamed(std::string_view name) {
  if (name == "open") return IncidentState::Open;
  if (name == "resolved") return IncidentState::Resolved;
  return std::nullopt;
}

namespace {

Incident readIncident(const Row& row) {
  Incident incident;
  incident.id = row.integer(0);
  incident.exchangeId = row.integer(1);
  incident.subject = row.text(2);
  incident.memberAsn = row.optionalInteger(3);
  incident.memberName = row.text(4);
  incident.label = row.text(5);
  incident.state = incidentStateNamed(row.text(6)).value_or(IncidentState::Open);
  incident.opened = row.integer(7);
  incident.lastSeen = row.integer(8);
  incident.resolved = row.optionalInteger(9);
  incident.reopenCount = row.integer(10);
  incident.frames = row.integer(11);
  return incident;
}

std::vector<Parameter> historyRow(const HistoryKey& key, const HistoryCount& count) {
  return {std::string(batchKindName(key.kind)),
          key.start,
          key.exchangeId,
          key.sourceMAC,
          key.label,
          count.frames,
          count.firstSeen,
          count.lastSeen};
}

}  // namespace

void SQLStore::setIncidentPolicy(IncidentPolicy policy) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  policy_ = policy;
}

Result<void> SQLStore::addEvent(int64_t incident, int64_t at, const char* event) {
  Result<int64_t> added = write(sql::addIncidentEvent, {incident, at, std::string(event)});
  if (!added) return std::unexpected(added.error());
  return {};
}

Result<void> SQLStore::recordHistory(const ReceivedBatch& batch) {
  // Incidents that went quiet before this batch resolve first, so that the
  // batch's reports find them resolved.
  if (Result<int64_t> swept = resolveQuiet(batch.receivedAt); !swept) return std::unexpected(swept.error());
  const BatchHistory history = summarizeBatch(batch);
  for (const auto& [key, count] : history.hours) {
    std::vector<Parameter> row = historyRow(key, count);
    row.push_back(orNull(count.memberAsn));
    row.push_back(count.memberName);
    if (Result<int64_t> added = write(sql::addHourlyHistory, row); !added) return std::unexpected(added.error());
  }
  for (const auto& [key, count] : history.days) {
    if (Result<int64_t> added = write(sql::addDailyHistory, historyRow(key, count)); !added) {
      return std::unexpected(added.error());
    }
  }
  if (batch.withheld > 0) {
    if (Result<int64_t> added = write(sql::addWithheld, {hourStart(batch.receivedAt), batch.withheld}); !added) {
      return std::unexpected(added.error());
    }
  }
  for (const auto& [key, incidentReport] : history.incidents) {
    if (Result<void> reported = reportIncident(key, incidentReport); !reported) return reported;
  }
  return {};
}

Result<void> SQLStore::reportIncident(const IncidentKey& key, const IncidentReport& report) {
  std::optional<LatestIncident> latest;
  Result<void> found =
      writeQuery(sql::latestIncident, {key.exchangeId, key.subject, key.label}, [&latest](const Row& row) {
        latest = LatestIncident{row.integer(0), incidentStateNamed(row.text(1)).value_or(IncidentState::Open),
                                row.integer(2), row.optionalInteger(3)};
      });
  if (!found) return found;
  const IncidentDecision decision = decideIncident(latest, report.firstSeen, policy_);
  if (decision.resolveAt) {
    if (Result<int64_t> resolved = write(sql::resolveIncident, {*decision.resolveAt, latest->id}); !resolved) {
      return std::unexpected(resolved.error());
    }
    if (Result<void> added = addEvent(latest->id, *decision.resolveAt, "resolved"); !added) return added;
  }
  int64_t id = 0;
  switch (decision.then) {
    case IncidentDecision::Then::Continue: id = latest->id; break;
    case IncidentDecision::Then::Reopen: {
      id = latest->id;
      if (Result<int64_t> reopened = write(sql::reopenIncident, {id}); !reopened) {
        return std::unexpected(reopened.error());
      }
      if (Result<void> added = addEvent(id, report.firstSeen, "reopened"); !added) return added;
      break;
    }
    case IncidentDecision::Then::OpenNew: {
      Result<void> opened = writeQuery(sql::openIncident,
                                       {key.exchangeId, key.subject, orNull(report.memberAsn), report.memberName,
                                        key.label, report.firstSeen, report.lastSeen},
                                       [&id](const Row& row) { id = row.integer(0); });
      if (!opened) return opened;
      if (Result<void> added = addEvent(id, report.firstSeen, "opened"); !added) return added;
      break;
    }
  }
  if (Result<int64_t> updated = write(sql::reportIncident, {report.lastSeen, report.frames, report.memberName, id});
      !updated) {
    return std::unexpected(updated.error());
  }
  for (const auto& [day, frames] : report.framesByDay) {
    if (Result<int64_t> added = write(sql::addIncidentDay, {id, day, frames}); !added) {
      return std::unexpected(added.error());
    }
  }
  for (const std::string& mac : report.sourceMACs) {
    if (Result<int64_t> added = write(sql::addIncidentMAC, {id, mac}); !added) return std::unexpected(added.error());
  }
  return {};
}

Result<int64_t> SQLStore::resolveQuiet(int64_t now) {
  std::vector<std::pair<int64_t, int64_t>> quiet;  // id, last seen
  Result<void> found = writeQuery(sql::quietIncidents, {now - policy_.quietSeconds},
                                  [&quiet](const Row& row) { quiet.emplace_back(row.integer(0), row.integer(1)); });
  if (!found) return std::unexpected(found.error());
  for (const auto& [id, lastSeen] : quiet) {
    // Resolved when the quiet period ended, however late this sweep runs.
    const int64_t at = lastSeen + policy_.quietSeconds;
    if (Result<int64_t> resolved = write(sql::resolveIncident, {at, id}); !resolved) {
      return std::unexpected(resolved.error());
    }
    if (Result<void> added = addEvent(id, at, "resolved"); !added) return std::unexpected(added.error());
  }
  return static_cast<int64_t>(quiet.size());
}

Result<int64_t> SQLStore::resolveQuietIncidents(int64_t now) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (Result<void> begun = begin(); !begun) return std::unexpected(begun.error());
  return finish(resolveQuiet(now));
}

Result<int64_t> SQLStore::pruneHistory(int64_t before) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (Result<void> begun = begin(); !begun) return std::unexpected(begun.error());
  Result<int64_t> deleted = write(sql::pruneHourlyHistory, {before});
  for (auto [statement, cutoff] : {std::pair{sql::pruneDailyHistory, dayStart(before)},
                                   std::pair{sql::pruneWithheld, before}, std::pair{sql::pruneIncidents, before}}) {
    if (!deleted) break;
    if (Result<int64_t> more = write(statement, {cutoff}); !more) deleted = more;
  }
  return finish(std::move(deleted));
}

Result<int64_t> SQLStore::withheld(int64_t from, int64_t to) {
  int64_t records = 0;
  Result<void> read_ = read(sql::withheld, {from, to}, [&records](const Row& row) { records = row.integer(0); });
  if (!read_) return std::unexpected(read_.error());
  return records;
}

Result<std::vector<HistoryPoint>> SQLStore::history(const HistoryQuery& query) {
  std::vector<HistoryPoint> points;
  const auto addPoint = [&points](const Row& row) {
    points.push_back({row.integer(0), row.text(1), row.text(2), row.integer(3)});
  };
  Result<void> done;
  if (query.step == 86400 && !query.asn) {
    done =
        read(sql::dailyHistory,
             {orNull(query.exchangeId), orNull(query.sourceMAC), orNull(query.label), query.from, query.to}, addPoint);
  } else {
    done = read(sql::hourlyHistory,
                {query.step, orNull(query.exchangeId), orNull(query.sourceMAC), orNull(query.asn), orNull(query.label),
                 query.from, query.to},
                addPoint);
  }
  if (!done) return std::unexpected(done.error());
  return points;
}

Result<std::vector<Incident>> SQLStore::incidents(const IncidentFilter& filter) {
  std::vector<Incident> found;
  Parameter state;
  if (filter.state) state = std::string(incidentStateName(*filter.state));
  Result<void> done = read(sql::incidentList,
                           {orNull(filter.exchangeId), orNull(filter.asn), orNull(filter.sourceMAC),
                            orNull(filter.label), std::move(state), filter.limit},
                           [&found](const Row& row) { found.push_back(readIncident(row)); });
  if (!done) return std::unexpected(done.error());
  return found;
}

Result<std::optional<IncidentDetail>> SQLStore::incident(int64_t id) {
  std::optional<IncidentDetail> detail;
  Result<void> done =
      read(sql::oneIncident, {id}, [&detail](const Row& row) { detail = IncidentDetail{readIncident(row)}; });
  if (done && detail) {
    done = read(sql::incidentMACs, {id}, [&detail](const Row& row) { detail->sourceMACs.push_back(row.text(0)); });
  }
  if (done && detail) {
    done = read(sql::incidentDays, {id}, [&detail](const Row& row) {
      detail->days.push_back({row.integer(0), row.integer(1)});
    });
  }
  if (done && detail) {
    done = read(sql::incidentEvents, {id}, [&detail](const Row& row) {
      detail->events.push_back({row.integer(0), row.text(1)});
    });
  }
  if (!done) return std::unexpected(done.error());
  return detail;
}

Result<IncidentTotals> SQLStore::incidentTotals() {
  IncidentTotals totals;
  Result<void> done = read(sql::openIncidentCounts, {}, [&totals](const Row& row) {
    totals.open.push_back({row.integer(0), row.text(1), row.integer(2)});
  });
  if (done) {
    done = read(sql::incidentEventCounts, {}, [&totals](const Row& row) {
      const std::string event = row.text(0);
      int64_t* counter = event == "opened"     ? &totals.opened
                         : event == "reopened" ? &totals.reopened
                         : event == "resolved" ? &totals.resolved
                                               : nullptr;
      if (counter) *counter = row.integer(1);
    });
  }
  if (!done) return std::unexpected(done.error());
  return totals;
}

}  // namespace ixsentry::receiver
