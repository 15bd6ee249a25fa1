// The receiver's counters, shown at /metrics in the Prometheus text format.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "receiver/store/history_reader.h"
#include "receiver/store/incident_actions.h"
#include "receiver/store/notification_outbox.h"
#include "receiver/store/received_batch.h"

namespace ixsentry::receiver {

class Metrics {
 public:
  Metrics();

  // `withheld`: records the sending daemon counted but did not send.
  void batchStored(BatchKind kind, size_t records, int64_t withheld = 0);
  // The frames of a stored batch, counted by exchange LAN and label.
  // Stored frames by (exchange LAN, label).
  using FrameCounts = std::map<std::pair<int64_t, std::string>, int64_t>;
  void framesStored(const FrameCounts& counts);
  // `reason` is a fixed code (an upload rejection's code, "too-large",
  // "forbidden", ...), never text from a request.
  void rejected(const std::string& reason);
  void storeFailed();
  // A batch whose body was stored before.
  void duplicateReceived();

  // The text exposition; `totals` adds the stored row counts and
  // `incidents` the incidents, when known.
  std::string render(const std::optional<StoreTotals>& totals,
                     const std::optional<IncidentTotals>& incidents = std::nullopt,
                     const std::optional<std::vector<ChannelCounts>>& notifications = std::nullopt) const;
  // Open incidents acknowledged and silenced, by exchange LAN and label,
  // in the text format; shown after render's.
  static std::string renderOperatorTotals(const OperatorTotals& totals);

  // What /metrics shows of the database: counted together by one function
  // (the web side's), since some of it is rendered there.
  struct StoreFigures {
    std::optional<StoreTotals> totals;
    std::optional<IncidentTotals> incidents;
    std::optional<std::vector<ChannelCounts>> notifications;
    std::optional<OperatorTotals> operators;
    std::string addresses;  // the address gauges, already in the text format
  };
  using FigureCounter = std::function<StoreFigures()>;

  // The figures as last counted by countStoreFigures: /metrics costs the
  // same however many frames, incidents or notifications are kept
  // (counting ten million frames takes seconds, the incident events tens of
  // milliseconds). Only before the first count that reached the database is
  // it counted here; a figure the database did not give is left out.
  StoreFigures storeFigures(const FigureCounter& count);
  // Counts the figures again if /metrics was asked for lately; a thread
  // calls it every storedTotalsAge, so that a scrape's figures are at most
  // that old (and the time one count takes), and an unscraped receiver
  // counts nothing.
  static constexpr std::chrono::seconds storedTotalsAge{10};
  void countStoreFigures(const FigureCounter& count);

  int64_t batches(BatchKind kind) const;
  int64_t records(BatchKind kind) const;
  int64_t rejects(const std::string& reason) const;
  int64_t withheld() const;
  int64_t duplicates() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int64_t> batches_;
  std::map<std::string, int64_t> records_;
  std::map<std::string, int64_t> rejects_;
  std::map<std::pair<int64_t, std::string>, int64_t> frames_;  // by (exchange LAN, label)
  int64_t storeFailures_ = 0;
  int64_t withheld_ = 0;
  int64_t duplicates_ = 0;

  // One count at a time; the last count and when it was asked for under
  // totalsMutex_.
  std::mutex countingMutex_;
  std::mutex totalsMutex_;
  std::optional<StoreFigures> figures_;
  std::chrono::steady_clock::time_point askedAt_;
};

}  // namespace ixsentry::receiver
