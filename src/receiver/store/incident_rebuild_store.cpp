// Building the incidents of a database upgraded from a schema before
// incidents, from the frames it holds: a step reads the next frames in
// order of capture and reports them as batches of that time would have.
#include <map>

#include "receiver/store/batch_history.h"
#include "receiver/store/sql_store.h"

namespace ixsentry::receiver {

namespace {

const char* const rebuildCursor = "SELECT last_frame_id, captured_at, frame_id FROM incident_rebuild";
const char* const framesToRebuild =
    "SELECT id, exchange_id, source_mac, label, captured_at FROM frames WHERE kind = 'known-bad' AND id <= $1"
    " AND (captured_at > $2 OR (captured_at = $2 AND id > $3)) ORDER BY captured_at, id LIMIT $4";
const char* const moveRebuildCursor = "UPDATE incident_rebuild SET captured_at = $1, frame_id = $2";
const char* const endRebuild = "DELETE FROM incident_rebuild";
// The newest incident of a key opens no later than a frame of its past.
const char* const openedSince =
    "UPDATE incidents SET opened_at = $1 WHERE id = (SELECT MAX(id) FROM incidents WHERE exchange_id = $2"
    " AND subject = $3 AND label = $4) AND opened_at > $1";

}  // namespace

Result<bool> SQLStore::rebuildPending() {
  if (!rebuildPending_) {
    bool pending = false;
    Result<void> read = writeQuery(rebuildCursor, {}, [&pending](const Row&) { pending = true; });
    if (!read) return std::unexpected(read.error());
    rebuildPending_ = pending;
  }
  return *rebuildPending_;
}

Result<RebuildProgress> SQLStore::rebuildIncidentsStep(const RebuildMemberOf& memberOf, int64_t limit, int64_t now) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (rebuildPending_ == false) return RebuildProgress{};
  if (Result<void> begun = begin(); !begun) return std::unexpected(begun.error());
  notifyEvents_ = false;
  Result<RebuildProgress> step = [&]() -> Result<RebuildProgress> {
    // One receiver at a time, as batches report: receivers sharing the
    // database take turns at the same steps, each reading on from where
    // the last one left the cursor.
    if (Result<bool> turn = takeTurn(SharedJob::incidentWrites); !turn) return std::unexpected(turn.error());
    struct Cursor {
      int64_t lastFrameId, capturedAt, frameId;
    };
    std::optional<Cursor> cursor;
    Result<void> read = writeQuery(rebuildCursor, {}, [&cursor](const Row& row) {
      cursor = Cursor{row.integer(0), row.integer(1), row.integer(2)};
    });
    if (!read) return std::unexpected(read.error());
    if (!cursor) return RebuildProgress{};
    std::vector<ReceivedFrame> frames;
    std::vector<int64_t> ids;
    read = writeQuery(framesToRebuild, {cursor->lastFrameId, cursor->capturedAt, cursor->frameId, limit},
                      [&frames, &ids](const Row& row) {
                        ReceivedFrame frame;
                        frame.exchangeId = row.integer(1);
                        frame.sourceMAC = row.text(2);
                        frame.label = row.text(3);
                        frame.captured.unixSeconds = row.integer(4);
                        ids.push_back(row.integer(0));
                        frames.push_back(std::move(frame));
                      });
    if (!read) return std::unexpected(read.error());

    std::map<int64_t, ExchangeRules> rules;
    const auto rulesOf = [this, &rules](int64_t exchangeId) -> const ExchangeRules& {
      auto found = rules.find(exchangeId);
      if (found == rules.end()) found = rules.emplace(exchangeId, policy_.rulesFor(exchangeId)).first;
      return found->second;
    };
    const AllowedFrames allowed = [&rulesOf](int64_t exchangeId, std::string_view mac, std::string_view label) {
      return rulesOf(exchangeId).allows(label, mac);
    };
    // The frames go as batches would have brought them: a batch ends before
    // a frame that comes a quiet period or more after the last one of its
    // incident, so that the incident resolves in between as it would have.
    ReceivedBatch batch;
    batch.kind = BatchKind::KnownBad;
    std::map<IncidentKey, int64_t> lastSeen;
    std::map<std::pair<int64_t, std::string>, std::optional<RebuildMember>> members;
    const auto report = [&]() -> Result<void> {
      if (batch.frames.empty()) return {};
      const BatchHistory history = summarizeBatch(batch, allowed);
      batch.frames.clear();
      lastSeen.clear();
      Result<void> reported = reportIncidents(history.incidents, now, rulesOf);
      // A batch that came while this was under way may have opened an
      // incident these frames belong to: it opened when they began.
      if (!reported || !reportedDuringRebuild_) return reported;
      for (const auto& [key, incident] : history.incidents) {
        Result<int64_t> moved = write(openedSince, {incident.firstSeen, key.exchangeId, key.subject, key.label});
        if (!moved) return std::unexpected(moved.error());
      }
      return {};
    };
    for (ReceivedFrame& frame : frames) {
      auto [member, unseen] = members.try_emplace({frame.exchangeId, frame.sourceMAC});
      if (unseen && memberOf) member->second = memberOf(frame.exchangeId, frame.sourceMAC);
      if (member->second) {
        frame.memberAsn = member->second->asn;
        frame.memberName = member->second->name;
      }
      const IncidentKey key{frame.exchangeId, incidentSubject(frame.memberAsn, frame.sourceMAC), frame.label};
      const int64_t seen = frame.captured.unixSeconds;
      auto last = lastSeen.find(key);
      if (last != lastSeen.end() && seen - last->second >= rulesOf(frame.exchangeId).quietSeconds) {
        if (Result<void> reported = report(); !reported) return std::unexpected(reported.error());
      }
      lastSeen[key] = seen;
      batch.frames.push_back(std::move(frame));
    }
    if (Result<void> reported = report(); !reported) return std::unexpected(reported.error());

    const bool finished = static_cast<int64_t>(frames.size()) < limit;
    if (finished) {
      // What went quiet by now resolves, as the sweep would have resolved
      // it, and the rest is left to the sweep from here on.
      if (Result<int64_t> resolved = resolveQuiet(now); !resolved) return std::unexpected(resolved.error());
      if (Result<int64_t> ended = write(endRebuild, {}); !ended) return std::unexpected(ended.error());
      return RebuildProgress{static_cast<int64_t>(frames.size()), true};
    }
    // Every frame left comes at or after the cursor: what went quiet by it
    // stays resolved.
    const int64_t at = frames.back().captured.unixSeconds;
    if (Result<int64_t> resolved = resolveQuiet(at); !resolved) return std::unexpected(resolved.error());
    if (Result<int64_t> moved = write(moveRebuildCursor, {at, ids.back()}); !moved) {
      return std::unexpected(moved.error());
    }
    return RebuildProgress{static_cast<int64_t>(frames.size()), false};
  }();
  notifyEvents_ = true;
  const bool finished = step && step->finished;
  step = finish(std::move(step));
  if (step && finished) {
    rebuildPending_ = false;
    reportedDuringRebuild_ = false;
  }
  return step;
}

}  // namespace ixsentry::receiver
