/*
 * Keeps the receiver's counters and writes them in the Prometheus text format. Event methods add
 * to in-memory counters under mutex_, and render prints these together with the database figures
 * its caller hands in. Those figures are cached apart: storeFigures counts them until a count
 * succeeds and then serves the copy, which countStoreFigures renews while scrapes keep coming.
 * countingMutex_ lets one count run at a time and is taken before totalsMutex_, which is not held
 * during a count, so a scrape with cached figures does not wait for the database.
 */
#include "receiver/core/metrics.h"

#include <limits>

namespace ixsentry::receiver {

namespace {
// Every reason the receiver can give, listed up front so that a scrape shows
// a zero rather than no series at all.
constexpr const char* rejectReasons[] = {"malformed",  "invalid-record",       "bad-pcap",    "too-large",
                                         "forbidden",  "unsupported-encoding", "internal",    "busy",
                                         "cross-site", "unknown-host",         "bad-withheld"};

// Writes the two lines that introduce a metric. It is called once per name, directly before that
// name's samples, since the format wants a family's lines together.
void family(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// With a null label the sample is bare, as in "name 5"; otherwise it reads name{kind="x"} 5, and
// value is ignored in the bare form.
void series(std::string& out, const char* name, const char* label, const std::string& value, int64_t number) {
  out += name;
  if (label != nullptr) {
    out += '{';
    out += label;
    out += "=\"";
    out += value;  // fixed codes only, nothing that needs escaping
    out += "\"}";
  }
  out += ' ';
  out += std::to_string(number);
  out += '\n';
}
// A rule label as a label value: the exposition format escapes backslash,
// double quote and line feed.
std::string labelValue(const std::string& text) {
  // A raw line feed would end the sample line early, so it becomes a backslash and an n; a"b
  // becomes a\"b.
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}
}  // namespace

// Creates both kinds and the listed reasons at zero. Besides showing zeros, this is what lets
// batches() and records() use at(), which throws for a key that is absent. Frame counts get no
// such start, as their keys come from the stored data.
Metrics::Metrics() {
  for (BatchKind kind : {BatchKind::KnownBad, BatchKind::Unknown}) {
    batches_[batchKindName(kind)] = 0;
    records_[batchKindName(kind)] = 0;
  }
  for (const char* reason : rejectReasons) rejects_[reason] = 0;
}

// All three counters change under one lock, so a scrape sees the whole batch or nothing of it. The
// limit is tested by subtraction because the sum itself could overflow: with withheld_ 5 below the
// maximum, a batch reporting 9 has 9 > 5 and sets it to the maximum.
void Metrics::batchStored(BatchKind kind, size_t records, int64_t withheld) {
  std::lock_guard<std::mutex> lock(mutex_);
  batches_[batchKindName(kind)] += 1;
  records_[batchKindName(kind)] += static_cast<int64_t>(records);
  // Saturates: a count near the largest integer must not turn the counter
  // negative for every later scrape.
  withheld_ = withheld > std::numeric_limits<int64_t>::max() - withheld_ ? std::numeric_limits<int64_t>::max()
                                                                         : withheld_ + withheld;
}

void Metrics::framesStored(const FrameCounts& counts) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A pair of exchange LAN and label seen for the first time starts at 0 and gets its series from
  // then on.
  for (const auto& [key, count] : counts) frames_[key] += count;
}

int64_t Metrics::withheld() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return withheld_;
}

void Metrics::rejected(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A reason that is not in rejectReasons is created here at its first use, and shows no series
  // before that.
  rejects_[reason] += 1;
}

void Metrics::duplicateReceived() {
  std::lock_guard<std::mutex> lock(mutex_);
  duplicates_ += 1;
}

int64_t Metrics::duplicates() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return duplicates_;
}

void Metrics::storeFailed() {
  std::lock_guard<std::mutex> lock(mutex_);
  storeFailures_ += 1;
}

// Serves the cached figures, or counts them when there are none yet. Scrapes that arrive during
// the first count wait on countingMutex_, and the second look at the cache then spares them a
// count of their own.
Metrics::StoreFigures Metrics::storeFigures(const FigureCounter& count) {
  {
    std::lock_guard<std::mutex> lock(totalsMutex_);
    // Noted even when the cache answers: this is how countStoreFigures learns that somebody still
    // scrapes, and it stops renewing once the last request is over ten minutes old.
    askedAt_ = std::chrono::steady_clock::now();
    if (figures_) return *figures_;
  }
  std::lock_guard<std::mutex> counting(countingMutex_);
  {
    std::lock_guard<std::mutex> lock(totalsMutex_);
    if (figures_) return *figures_;  // counted meanwhile
  }
  // Runs without totalsMutex_, so a slow database does not hold up the short sections that read
  // the cache or note a request.
  StoreFigures counted = count();
  // Kept only once the stored rows were counted: until then every scrape
  // tries the database again, and the thread counts nothing.
  if (!counted.totals) return counted;
  std::lock_guard<std::mutex> lock(totalsMutex_);
  figures_ = counted;
  return *figures_;
}

// Renews figures that storeFigures has already cached, and returns without touching the database
// when there are none or nobody has asked lately.
void Metrics::countStoreFigures(const FigureCounter& count) {
  {
    std::lock_guard<std::mutex> lock(totalsMutex_);
    // A scrape every few minutes still finds its figures fresh.
    if (!figures_ || std::chrono::steady_clock::now() - askedAt_ > std::chrono::minutes(10)) return;
  }
  // The cache was seen filled above and neither method ever empties it, so figures_ can still be
  // dereferenced below although the lock was released in between.
  std::lock_guard<std::mutex> counting(countingMutex_);
  StoreFigures counted = count();
  std::lock_guard<std::mutex> lock(totalsMutex_);
  // A figure the database did not give now stays as last counted, and
  // /metrics shows that until a count succeeds.
  if (counted.totals) figures_->totals = std::move(counted.totals);
  // Each figure is replaced on its own, so after a partly failed count one scrape can show new
  // incidents beside older totals.
  if (counted.incidents) figures_->incidents = std::move(counted.incidents);
  if (counted.notifications) figures_->notifications = std::move(counted.notifications);
  if (counted.operators) figures_->operators = std::move(counted.operators);
  figures_->addresses = std::move(counted.addresses);
}

int64_t Metrics::batches(BatchKind kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return batches_.at(batchKindName(kind));
}

int64_t Metrics::records(BatchKind kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_.at(batchKindName(kind));
}

// Looks the reason up without inserting it; one that was never counted or listed gives 0.
int64_t Metrics::rejects(const std::string& reason) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = rejects_.find(reason);
  return found == rejects_.end() ? 0 : found->second;
}

// Holds mutex_ throughout, so the in-memory counters of one scrape belong to the same moment. An
// argument without a value leaves its families out altogether, which keeps "not known" apart from
// a real zero.
std::string Metrics::render(const std::optional<StoreTotals>& totals, const std::optional<IncidentTotals>& incidents,
                            const std::optional<std::vector<ChannelCounts>>& notifications) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  family(out, "ixsentry_receiver_batches_total", "counter", "Batches stored since start, by kind.");
  for (const auto& [kind, count] : batches_) series(out, "ixsentry_receiver_batches_total", "kind", kind, count);
  family(out, "ixsentry_receiver_records_total", "counter", "Records stored since start, by kind.");
  for (const auto& [kind, count] : records_) series(out, "ixsentry_receiver_records_total", "kind", kind, count);
  family(out, "ixsentry_receiver_frames_total", "counter",
         "Frames stored since start, by exchange LAN (0: none known) and label.");
  // Written out here because series takes a single label. Exchange 3, label OSPF and 12 frames end
  // in {exchange="3",label="OSPF"} 12.
  for (const auto& [key, count] : frames_) {
    out += "ixsentry_receiver_frames_total{exchange=\"" + std::to_string(key.first) + "\",label=\"" +
           labelValue(key.second) + "\"} " + std::to_string(count) + "\n";
  }
  family(out, "ixsentry_receiver_rejects_total", "counter", "Requests refused since start, by reason.");
  for (const auto& [reason, count] : rejects_) series(out, "ixsentry_receiver_rejects_total", "reason", reason, count);
  family(out, "ixsentry_receiver_store_failures_total", "counter",
         "Valid batches the database failed to store (answered 500, retried by the daemon).");
  series(out, "ixsentry_receiver_store_failures_total", nullptr, "", storeFailures_);
  family(out, "ixsentry_receiver_withheld_records_total", "counter",
         "Records daemons reported seen but withheld from stored batches since start (storm caps).");
  series(out, "ixsentry_receiver_withheld_records_total", nullptr, "", withheld_);
  family(out, "ixsentry_receiver_duplicate_batches_total", "counter",
         "Batches posted again after they were stored (answered 200, not stored again).");
  series(out, "ixsentry_receiver_duplicate_batches_total", nullptr, "", duplicates_);
  if (totals) {
    // Gauges, unlike the counters above, because the number of rows kept can also go down.
    family(out, "ixsentry_receiver_stored_batches", "gauge", "Batches currently kept.");
    series(out, "ixsentry_receiver_stored_batches", nullptr, "", totals->batches);
    family(out, "ixsentry_receiver_stored_frames", "gauge", "Frames currently kept.");
    series(out, "ixsentry_receiver_stored_frames", nullptr, "", totals->frames);
    family(out, "ixsentry_receiver_stored_withheld_records", "gauge",
           "Records daemons reported withheld, over the batches currently kept.");
    series(out, "ixsentry_receiver_stored_withheld_records", nullptr, "", totals->withheld);
  }
  if (incidents) {
    family(out, "ixsentry_receiver_open_incidents", "gauge", "Incidents open now, by exchange LAN and label.");
    for (const IncidentTotals::OpenCount& open : incidents->open) {
      out += "ixsentry_receiver_open_incidents{exchange=\"" + std::to_string(open.exchangeId) + "\",label=\"" +
             labelValue(open.label) + "\"} " + std::to_string(open.count) + "\n";
    }
    // Kept in the database, so they count across restarts and receivers.
    family(out, "ixsentry_receiver_incidents_opened_total", "counter", "Incidents opened (reopenings not included).");
    series(out, "ixsentry_receiver_incidents_opened_total", nullptr, "", incidents->opened);
    family(out, "ixsentry_receiver_incidents_reopened_total", "counter", "Resolved incidents reopened by a report.");
    series(out, "ixsentry_receiver_incidents_reopened_total", nullptr, "", incidents->reopened);
    family(out, "ixsentry_receiver_incidents_resolved_total", "counter", "Incidents resolved after going quiet.");
    series(out, "ixsentry_receiver_incidents_resolved_total", nullptr, "", incidents->resolved);
  }
  if (notifications) {
    // From the outbox, so they count across restarts; both channels always
    // show, with zeros before anything was sent.
    std::map<std::string, ChannelCounts> byChannel{{"mail", {"mail"}}, {"webhook", {"webhook"}}};
    // Replaces the zero entry of a channel that has counts; a channel name other than the two
    // above would get series of its own.
    for (const ChannelCounts& counts : *notifications) byChannel[counts.channel] = counts;
    const std::pair<const char*, const char*> families[] = {
        {"ixsentry_receiver_notifications_sent_total", "Notifications the server accepted, by channel."},
        {"ixsentry_receiver_notifications_retried_total", "Failed delivery attempts tried again, by channel."},
        {"ixsentry_receiver_notifications_failed_total", "Notifications given up after a day of retries."},
        {"ixsentry_receiver_notifications_pending", "Notifications waiting to be sent, by channel."}};
    // The index ties each family to its field: 0 sent, 1 retried, 2 failed, 3 pending. Reordering
    // the table means changing both conditionals below. Families form the outer loop so that the
    // samples of one name stay together.
    for (size_t i = 0; i < std::size(families); ++i) {
      family(out, families[i].first, i == 3 ? "gauge" : "counter", families[i].second);
      for (const auto& [channel, counts] : byChannel) {
        const int64_t value = i == 0 ? counts.sent : i == 1 ? counts.retried : i == 2 ? counts.failed : counts.pending;
        series(out, families[i].first, "channel", channel, value);
      }
    }
  }
  return out;
}

// Works on its argument alone and takes no lock. The result has the same format as render's, with
// families of other names.
std::string Metrics::renderOperatorTotals(const OperatorTotals& totals) {
  std::string out;
  // An empty list still writes the HELP and TYPE lines, just with no sample after them.
  const auto counts = [&out](const char* name, const char* help, const std::vector<OperatorTotals::Count>& rows) {
    family(out, name, "gauge", help);
    for (const OperatorTotals::Count& row : rows) {
      out += std::string(name) + "{exchange=\"" + std::to_string(row.exchangeId) + "\",label=\"" +
             labelValue(row.label) + "\"} " + std::to_string(row.count) + "\n";
    }
  };
  counts("ixsentry_receiver_acknowledged_incidents",
         "Open incidents an operator acknowledged since they last changed state, by exchange LAN and label.",
         totals.acknowledged);
  counts("ixsentry_receiver_silenced_incidents", "Open incidents a silence holds now, by exchange LAN and label.",
         totals.silenced);
  return out;
}

}  // namespace ixsentry::receiver
