// The heavy reads of the pages, shared for a few seconds. Twenty browsers
// on the overview, or a dashboard polling the incidents, ask the store for
// the same window again and again; each answer costs the database tens to
// hundreds of milliseconds. Here the window reads (offenders, history,
// withheld records, frame listings), the incident listings and an
// incident's detail are
// kept for `Limits::seconds`, keyed by the exact query, and a read asked
// for while the same one runs waits for it instead of running it again.
//
// A window that ends at "now" changes with every second; its offenders are
// read as the whole hours within it, which stay the same for an hour, and
// the partial hours at its ends, each kept on its own. History and withheld
// windows are keyed by the whole hours or days they count.
//
// What this receiver's operators change (acknowledgements, notes,
// silences) goes through here and empties the cache once it is written, so
// that the next load of a page shows it. Everything else (batches arriving,
// another receiver's operators, silences starting or ending) shows within
// `Limits::seconds`.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "receiver/store/history_reader.h"
#include "receiver/store/incident_actions.h"

namespace ixsentry::receiver {

class ReadCache final : public HistoryReader, public IncidentActions {
 public:
  struct Limits {
    // How long a result is used, by the clock given: at most this stale.
    int64_t seconds = 5;
    // Kept results, and their bytes together (as counted by their
    // strings and vectors); a result larger than `largest` is not kept.
    size_t entries = 64;
    size_t bytes = 32u * 1024 * 1024;
    size_t largest = 8u * 1024 * 1024;
  };

  // `reads` and `actions` are the store's sides, used from any number of
  // threads at once; `now` gives Unix seconds.
  ReadCache(HistoryReader& reads, IncidentActions& actions, std::function<int64_t()> now, Limits limits);
  ReadCache(HistoryReader& reads, IncidentActions& actions, std::function<int64_t()> now)
      : ReadCache(reads, actions, std::move(now), Limits{}) {}
  ReadCache(const ReadCache&) = delete;
  ReadCache& operator=(const ReadCache&) = delete;

  // Kept for a few seconds.
  Result<std::vector<Offender>> offenders(std::optional<int64_t> exchangeId, int64_t from, int64_t to) override;
  Result<int64_t> withheld(int64_t from, int64_t to) override;
  Result<std::vector<HistoryPoint>> history(const HistoryQuery& query) override;
  // A listing with marks judges the silences at the time of the first
  // read of it, not at each caller's.
  Result<std::vector<Incident>> incidents(const IncidentFilter& filter) override;
  Result<std::optional<IncidentDetail>> incident(int64_t id) override;
  Result<std::vector<IncidentTotals::OpenCount>> openIncidentCounts() override;
  // A MAC's or an exchange LAN's frames, without their bytes.
  Result<std::vector<FrameSummary>> frames(const FrameSelection& selection) override;

  // Read through: cheap, or counted by /metrics' own thread, or frames'
  // bytes, not worth keeping.
  Result<IncidentTotals> incidentTotals() override { return reads_.incidentTotals(); }
  Result<std::vector<StoredFrame>> frameContents(const FrameSelection& selection) override {
    return reads_.frameContents(selection);
  }
  Result<std::optional<StoredFrame>> frame(int64_t id) override { return reads_.frame(id); }
  Result<StoreTotals> totals() override { return reads_.totals(); }
  Result<int64_t> withheldRecords(int64_t from, int64_t to) override { return reads_.withheldRecords(from, to); }

  // The operators' changes, written and then every kept result dropped.
  Result<bool> addRemark(int64_t incidentId, const char* kind, const std::string& author, const std::string& text,
                         int64_t at) override;
  Result<int64_t> addSilence(const Silence& silence) override;
  Result<bool> endSilence(int64_t id, const std::string& by, int64_t now) override;
  Result<std::vector<Silence>> silences(int64_t now, int64_t limit) override { return actions_.silences(now, limit); }
  Result<std::vector<Silence>> silencesOf(int64_t incidentId, int64_t now) override {
    return actions_.silencesOf(incidentId, now);
  }
  Result<OperatorTotals> operatorTotals(int64_t now) override { return actions_.operatorTotals(now); }

  // Drops every kept result; reads running now keep theirs to themselves.
  void clear();

  // Callers waiting for a read another caller runs, and the results kept
  // with their bytes.
  size_t waiting() const;
  struct Held {
    size_t entries = 0;
    size_t bytes = 0;
  };
  Held held() const;

 private:
  // One read of one key: running until done, then its result (an error is
  // handed to those waiting, never kept).
  struct Flight {
    bool done = false;
    std::shared_ptr<const void> value;
    Error error;
  };
  struct Entry {
    std::shared_ptr<Flight> flight;
    int64_t readAt = 0;
    size_t bytes = 0;  // 0 while running
    uint64_t order = 0;
  };

  template <typename T>
  Result<T> cached(const std::string& key, const std::function<Result<T>()>& read, size_t (*bytesOf)(const T&));
  // Drops expired results, then the oldest, until `incoming` more bytes
  // fit; under mutex_.
  void makeRoom(size_t incoming, int64_t now);

  HistoryReader& reads_;
  IncidentActions& actions_;
  std::function<int64_t()> now_;
  const Limits limits_;

  mutable std::mutex mutex_;
  std::condition_variable finished_;
  std::map<std::string, Entry> entries_;  // under mutex_
  size_t bytes_ = 0;                      // of the finished entries, under mutex_
  uint64_t generation_ = 0;               // counts clear(), under mutex_
  uint64_t nextOrder_ = 0;                // under mutex_
  size_t waiting_ = 0;                    // under mutex_
};

}  // namespace ixsentry::receiver
