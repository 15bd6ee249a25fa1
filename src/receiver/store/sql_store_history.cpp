// The history and the incidents: what storing a batch adds to them, how
// incidents resolve when they go quiet, and their read side.
#include <algorithm>
#include <bit>
#include <map>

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

Result<void> SQLStore::addEvent(int64_t incident, int64_t at, const char* event, int64_t now) {
  Result<int64_t> added = write(sql::addIncidentEvent, {incident, at, std::string(event)});
  if (!added) return std::unexpected(added.error());
  if (!notifyEvents_) return {};
  return queueEventNotifications(incident, at, event, now);
}

Result<void> SQLStore::writeRows(const ManyRows& statement, const std::vector<Parameter>& values,
                                 const std::function<void(const Row&)>& onRow) {
  const size_t columns = statement.types.size();
  // Well below the parameters a statement may have in either database.
  const size_t rowsPerStatement = std::max<size_t>(1, 4000 / columns);
  const size_t rows = values.size() / columns;
  for (size_t first = 0, count = 0; first < rows; first += count) {
    // Where the writer keeps each statement it prepared, a power of two
    // rows at a time: one of every row count a batch may leave would fill
    // its cache with hundreds of statements of hundreds of rows each
    // (megabytes), most never run again. Where it keeps none, all the rows
    // that fit go at once, each further statement being another round trip.
    count = std::min(rowsPerStatement, rows - first);
    if (keepsStatements()) count = std::bit_floor(count);
    std::string text = statement.head;
    size_t number = 1;
    for (size_t row = 0; row < count; ++row) {
      text += row == 0 ? "(" : ", (";
      for (size_t column = 0; column < columns; ++column, ++number) {
        if (column > 0) text += ", ";
        // Appended rather than prefixed: GCC 12 reports a prefix to a
        // temporary as an overlapping copy (-Wrestrict) when optimising.
        std::string placeholder = "$";
        placeholder += std::to_string(number);
        const char* type = statement.types[column];
        text += type ? "CAST(" + placeholder + " AS " + type + ")" : placeholder;
      }
      text += ')';
    }
    text += statement.tail;
    std::vector<Parameter> chunk(values.begin() + static_cast<std::ptrdiff_t>(first * columns),
                                 values.begin() + static_cast<std::ptrdiff_t>((first + count) * columns));
    Result<void> done = onRow ? writeQuery(text.c_str(), chunk, onRow) : writeLater(text.c_str(), std::move(chunk));
    if (!done) return done;
  }
  return {};
}

AllowedFrames SQLStore::allowedBy(std::map<int64_t, ExchangeRules>& rules) {
  return [this, &rules](int64_t exchangeId, std::string_view mac, std::string_view label) {
    return rulesOf(rules, exchangeId).allows(label, mac);
  };
}

const ExchangeRules& SQLStore::rulesOf(std::map<int64_t, ExchangeRules>& rules, int64_t exchangeId) {
  auto found = rules.find(exchangeId);
  if (found == rules.end()) found = rules.emplace(exchangeId, policy_.rulesFor(exchangeId)).first;
  return found->second;
}

Result<void> SQLStore::recordHistory(const ReceivedBatch& batch) {
  // Each exchange LAN's rules once per batch: a policy naming exchanges asks
  // the member export for their names.
  std::map<int64_t, ExchangeRules> rules;
  const BatchHistory history = summarizeBatch(batch, allowedBy(rules));
  return recordHistory(batch, history, rules);
}

Result<void> SQLStore::recordHistory(const ReceivedBatch& batch, const BatchHistory& history,
                                     std::map<int64_t, ExchangeRules>& rules) {
  // Receivers sharing a database write incidents one at a time, until their
  // transactions end: two batches reading the same MAC as no incident yet
  // would each open one (and the NOC would hear of it twice). The frames,
  // the bulk of a batch, are in by now.
  if (Result<bool> turn = takeTurn(SharedJob::incidentWrites); !turn) return std::unexpected(turn.error());
  // Incidents that went quiet before this batch resolve first, so that the
  // batch's reports find them resolved.
  if (Result<int64_t> swept = resolveQuiet(batch.receivedAt); !swept) return std::unexpected(swept.error());
  const auto rulesOf = [this, &rules](int64_t exchangeId) -> const ExchangeRules& {
    return this->rulesOf(rules, exchangeId);
  };
  std::vector<Parameter> rows;
  for (const auto& [key, count] : history.hours) {
    for (Parameter& value : historyRow(key, count)) rows.push_back(std::move(value));
    rows.push_back(orNull(count.memberAsn));
    rows.push_back(count.memberName);
  }
  if (Result<void> added = writeRows(sql::addHourlyHistory, rows); !added) return added;
  rows.clear();
  for (const auto& [key, count] : history.days) {
    for (Parameter& value : historyRow(key, count)) rows.push_back(std::move(value));
  }
  if (Result<void> added = writeRows(sql::addDailyHistory, rows); !added) return added;
  rows.clear();
  for (const auto& [key, count] : history.months) {
    for (Parameter& value : historyRow(key, count)) rows.push_back(std::move(value));
  }
  if (Result<void> added = writeRows(sql::addMonthlyHistory, rows); !added) return added;
  if (batch.withheld > 0) {
    if (Result<void> added = writeLater(sql::addWithheld, {hourStart(batch.receivedAt), batch.withheld}); !added) {
      return added;
    }
  }
  if (!history.incidents.empty() && rebuildPending_ == true) reportedDuringRebuild_ = true;
  return reportIncidents(history.incidents, batch.receivedAt, rulesOf);
}

Result<void> SQLStore::reportIncidents(const std::map<IncidentKey, IncidentReport>& reports, int64_t now,
                                       const std::function<const ExchangeRules&(int64_t)>& rulesOf) {
  if (reports.empty()) return {};
  std::vector<Parameter> keys;
  for (const auto& [key, report] : reports) {
    keys.insert(keys.end(), {key.exchangeId, key.subject, key.label});
  }
  std::map<IncidentKey, LatestIncident> latest;
  Result<void> found = writeRows(sql::latestIncidents, keys, [&latest](const Row& row) {
    latest[IncidentKey{row.integer(4), row.text(5), row.text(6)}] =
        LatestIncident{row.integer(0), incidentStateNamed(row.text(1)).value_or(IncidentState::Open), row.integer(2),
                       row.optionalInteger(3)};
  });
  if (!found) return found;
  // Decided first, in key order; the incidents that open then go in
  // together, and their MACs and events after them, a statement each for
  // the whole batch rather than three per incident.
  struct Step {
    const IncidentKey& key;
    const IncidentReport& report;
    IncidentDecision::Then then;
    int64_t id;
  };
  std::vector<Step> steps;
  std::vector<Parameter> opening;
  for (const auto& [key, report] : reports) {
    auto newest = latest.find(key);
    const std::optional<LatestIncident> incident =
        newest == latest.end() ? std::nullopt : std::optional<LatestIncident>(newest->second);
    const ExchangeRules& rules = rulesOf(key.exchangeId);
    const IncidentDecision decision =
        decideIncident(incident, report.firstSeen, IncidentPolicy{rules.quietSeconds, rules.reopenSeconds});
    if (decision.resolveAt) {
      Result<int64_t> resolved = write(sql::resolveIncident, {*decision.resolveAt, incident->id});
      if (!resolved) return std::unexpected(resolved.error());
      if (*resolved > 0) {
        if (Result<void> added = addEvent(incident->id, *decision.resolveAt, "resolved", now); !added) return added;
      }
    }
    steps.push_back({key, report, decision.then, incident ? incident->id : 0});
    if (decision.then == IncidentDecision::Then::OpenNew) {
      opening.insert(opening.end(), {key.exchangeId, key.subject, orNull(report.memberAsn), report.memberName,
                                     key.label, report.firstSeen, report.lastSeen});
    }
  }
  std::map<IncidentKey, int64_t> opened;
  Result<void> openedAll = writeRows(sql::openIncidents, opening, [&opened](const Row& row) {
    opened[IncidentKey{row.integer(1), row.text(2), row.text(3)}] = row.integer(0);
  });
  if (!openedAll) return openedAll;
  // The MACs of an incident opening or reopening are in place before its
  // event, whose notifications a silence on one of them holds back.
  std::vector<Parameter> updates, days, macs, newMACs, events;
  std::vector<std::pair<int64_t, const char*>> changes;
  for (Step& step : steps) {
    switch (step.then) {
      case IncidentDecision::Then::Continue: break;
      case IncidentDecision::Then::Reopen: {
        if (Result<int64_t> reopened = write(sql::reopenIncident, {step.id}); !reopened) {
          return std::unexpected(reopened.error());
        }
        break;
      }
      case IncidentDecision::Then::OpenNew: {
        auto found = opened.find(step.key);
        if (found == opened.end()) return fail("an incident was opened without an id");
        step.id = found->second;
        break;
      }
    }
    std::vector<Parameter>& into = step.then == IncidentDecision::Then::Continue ? macs : newMACs;
    for (const std::string& mac : step.report.sourceMACs) into.insert(into.end(), {step.id, mac});
    if (step.then != IncidentDecision::Then::Continue) {
      const char* event = step.then == IncidentDecision::Then::Reopen ? "reopened" : "opened";
      events.insert(events.end(), {step.id, step.report.firstSeen, std::string(event)});
      changes.emplace_back(step.id, event);
    }
    updates.insert(updates.end(), {step.id, step.report.lastSeen, step.report.frames, step.report.memberName});
    for (const auto& [day, frames] : step.report.framesByDay) days.insert(days.end(), {step.id, day, frames});
  }
  if (Result<void> added = writeRows(sql::addIncidentMACs, newMACs); !added) return added;
  if (Result<void> added = writeRows(sql::addIncidentEvents, events); !added) return added;
  if (notifyEvents_) {
    for (size_t i = 0; i < changes.size(); ++i) {
      const auto& [id, event] = changes[i];
      // The event's time is its report's first frame, third of each row.
      const int64_t at = std::get<int64_t>(events[3 * i + 1]);
      if (Result<void> queued = queueEventNotifications(id, at, event, now); !queued) return queued;
    }
  }
  Result<void> written = writeRows(sql::reportIncidents, updates);
  if (written) written = writeRows(sql::addIncidentDays, days);
  if (written) written = writeRows(sql::addIncidentMACs, macs);
  return written;
}

Result<int64_t> SQLStore::resolveQuiet(int64_t now) {
  if (notifyEvents_) {
    Result<bool> pending = rebuildPending();
    if (!pending) return std::unexpected(pending.error());
    if (*pending) return 0;
  }
  struct Quiet {
    int64_t id, lastSeen, exchangeId;
  };
  std::vector<Quiet> quiet;
  // Quiet for the shortest period of any exchange LAN; each then by its own.
  Result<void> found = writeQuery(sql::quietIncidents, {now - policy_.shortestQuiet()}, [&quiet](const Row& row) {
    quiet.push_back({row.integer(0), row.integer(1), row.integer(2)});
  });
  if (!found) return std::unexpected(found.error());
  std::map<int64_t, int64_t> quietSeconds;
  int64_t count = 0;
  for (const auto& [id, lastSeen, exchangeId] : quiet) {
    auto period = quietSeconds.find(exchangeId);
    if (period == quietSeconds.end()) {
      period = quietSeconds.emplace(exchangeId, policy_.rulesFor(exchangeId).quietSeconds).first;
    }
    if (lastSeen > now - period->second) continue;
    // Resolved when the quiet period ended, however late this sweep runs.
    const int64_t at = lastSeen + period->second;
    Result<int64_t> resolved = write(sql::resolveIncident, {at, id});
    if (!resolved) return std::unexpected(resolved.error());
    if (*resolved == 0) continue;
    if (Result<void> added = addEvent(id, at, "resolved", now); !added) return std::unexpected(added.error());
    ++count;
  }
  return count;
}

Result<int64_t> SQLStore::resolveQuietIncidents(int64_t now) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  return inTurn(SharedJob::incidentSweep, [&]() -> Result<int64_t> {
    // Not while a batch on another receiver reports to the same incidents.
    if (Result<bool> turn = takeTurn(SharedJob::incidentWrites); !turn) return std::unexpected(turn.error());
    return resolveQuiet(now);
  });
}

Result<int64_t> SQLStore::pruneHistory(int64_t before) {
  int64_t deleted = 0;
  while (true) {
    Result<PruneProgress> step = pruneHistoryStep(before);
    if (!step) return std::unexpected(step.error());
    deleted += step->deleted;
    if (step->finished) return deleted;
  }
}

Result<PruneProgress> SQLStore::pruneHistoryStep(int64_t before) {
  // Each step deletes from the oldest end: a day of hours and a week of
  // days per kind, found through the tables' keys (kind, then time), and
  // at most incidentsPerStep resolved incidents.
  constexpr int64_t hoursSpan = 86400;
  constexpr int64_t daysSpan = 7 * 86400;
  constexpr int64_t incidentsPerStep = 500;
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (Result<void> begun = begin(); !begun) return std::unexpected(begun.error());
  // Receivers sharing a database take turns at retention.
  Result<bool> turn = takeTurn(SharedJob::retention);
  if (!turn) return finish(Result<PruneProgress>(std::unexpected(turn.error())));
  if (!*turn) return finish(Result<PruneProgress>(PruneProgress{0, true}));
  PruneProgress progress{0, true};
  const auto deleteSome = [&progress](Result<int64_t> deleted, bool hourly) -> Result<void> {
    if (!deleted) return std::unexpected(deleted.error());
    if (hourly) progress.deleted += *deleted;
    if (*deleted > 0) progress.finished = false;
    return {};
  };
  // Deletes what lies before `before` and within `span` of the oldest
  // time `oldest` reads; nothing from an empty table.
  const auto deleteOldest = [this](const char* oldest, const char* prune, std::vector<Parameter> kind, int64_t before,
                                   int64_t span) -> Result<int64_t> {
    std::optional<int64_t> first;
    Result<void> read_ = writeQuery(oldest, kind, [&first](const Row& row) {
      if (!row.isNull(0)) first = row.integer(0);
    });
    if (!read_) return std::unexpected(read_.error());
    if (!first || *first >= before) return 0;
    std::vector<Parameter> parameters{*first, std::min(before, *first + span)};
    for (Parameter& value : kind) parameters.push_back(std::move(value));
    return write(prune, parameters);
  };
  Result<void> done;
  for (BatchKind kind : {BatchKind::KnownBad, BatchKind::Unknown}) {
    const std::string kindName = batchKindName(kind);
    if (done) {
      done = deleteSome(
          deleteOldest(sql::oldestHourlyHistory, sql::pruneSomeHourlyHistory, {kindName}, before, hoursSpan), true);
    }
    // A day or month is kept while any of it is within the history's days.
    if (done) {
      done = deleteSome(
          deleteOldest(sql::oldestDailyHistory, sql::pruneSomeDailyHistory, {kindName}, dayStart(before), daysSpan),
          false);
    }
  }
  if (done) done = deleteSome(write(sql::pruneMonthlyHistory, {monthStart(before)}), false);
  if (done) done = deleteSome(deleteOldest(sql::oldestWithheld, sql::pruneSomeWithheld, {}, before, daysSpan), false);
  if (done) done = deleteSome(write(sql::pruneSomeIncidents, {before, incidentsPerStep}), false);
  // Silences stay listed, for the record, until they ended this long ago.
  if (done) done = deleteSome(write(sql::pruneSomeSilences, {before, daysSpan}), false);
  // The address-resolution sensors' hours, whole: they are kept per hour
  // like the frames' history but hold far fewer rows.
  if (done) done = deleteSome(pruneNeighbourHistory(before), false);
  if (!done) return finish(Result<PruneProgress>(std::unexpected(done.error())));
  return finish(Result<PruneProgress>(progress));
}

Result<int64_t> SQLStore::withheld(int64_t from, int64_t to) {
  int64_t records = 0;
  Result<void> read_ = read(sql::withheld, {from, to},
                            [&records](const Row& row) { records = withheldSum(row.integer(0), row.integer(1)); });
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
  Result<void> done;
  if (filter.marksAt) {
    done = read(sql::markedIncidentList,
                {*filter.marksAt, orNull(filter.exchangeId), orNull(filter.asn), orNull(filter.sourceMAC),
                 orNull(filter.label), std::move(state), filter.limit},
                [&found](const Row& row) {
                  Incident& incident = found.emplace_back(readIncident(row));
                  if (!row.isNull(12)) incident.acknowledgedBy = row.text(12);
                  incident.silenced = row.integer(13) != 0;
                });
  } else {
    done = read(sql::incidentList,
                {orNull(filter.exchangeId), orNull(filter.asn), orNull(filter.sourceMAC), orNull(filter.label),
                 std::move(state), filter.limit},
                [&found](const Row& row) { found.push_back(readIncident(row)); });
  }
  if (!done) return std::unexpected(done.error());
  return found;
}

Result<std::optional<IncidentDetail>> SQLStore::incident(int64_t id) {
  std::optional<IncidentDetail> detail;
  Result<void> done =
      read(sql::oneIncident, {id}, [&detail](const Row& row) { detail.emplace().incident = readIncident(row); });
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
  if (done && detail) done = readRemarks(*detail);
  if (!done) return std::unexpected(done.error());
  return detail;
}

Result<std::vector<IncidentTotals::OpenCount>> SQLStore::openIncidentCounts() {
  std::vector<IncidentTotals::OpenCount> open;
  Result<void> done = read(sql::openIncidentCounts, {}, [&open](const Row& row) {
    open.push_back({row.integer(0), row.text(1), row.integer(2), row.integer(3)});
  });
  if (!done) return std::unexpected(done.error());
  return open;
}

Result<IncidentTotals> SQLStore::incidentTotals() {
  IncidentTotals totals;
  Result<std::vector<IncidentTotals::OpenCount>> open = openIncidentCounts();
  if (!open) return std::unexpected(open.error());
  totals.open = std::move(*open);
  Result<void> done;
  {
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
