/*
 * Answers store reads from a map of recent results, so that equal queries close together cost one
 * read. Each cached read turns its query into a Key and hands cached() that text, a function that
 * does the read and one that estimates the result's bytes. cached() copies a fresh result, waits
 * for the same read under way, or enters a Flight in the map, reads without the lock and then
 * keeps what fits. One mutex guards the map, its byte total and the counters. Operators' writes
 * reach the store first and call clear() afterwards.
 */
#include "receiver/store/read_cache.h"

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

namespace ixsentry::receiver {

namespace {

// The key's fields, each text led by its length: texts from a request
// (a label) may hold any character, and no two queries share a key.
class Key {
 public:
  explicit Key(const char* read) { add(std::string_view(read)); }
  Key& add(std::string_view text) {
    key_ += std::to_string(text.size());
    key_ += ':';
    key_.append(text);
    return *this;
  }
  Key& add(int64_t value) { return add(std::string_view(std::to_string(value))); }
  template <typename T>
  Key& add(const std::optional<T>& value) {
    // An absent value becomes "1:-" and a present one is led by '+', so no label and the label "-"
    // ("+1:-") stay apart. Offenders of no given exchange from 3600 to 7200 have the key
    // "9:offenders1:-4:36004:7200".
    if (!value) return add(std::string_view("-"));
    key_ += '+';
    return add(*value);
  }
  const std::string& text() const { return key_; }

 private:
  std::string key_;
};

// The first multiple of `step` at or after `value` (the value itself near
// the end of the range).
int64_t stepAtOrAfter(int64_t value, int64_t step) {
  // C++ takes the remainder's sign from the value, so adding the step and reducing again brings it
  // into 0 to step - 1. For -100 and 3600 that is 3500, and the result is 0; for 7300 it is 100,
  // and the result 10800.
  const int64_t into = ((value % step) + step) % step;
  if (into == 0 || value > std::numeric_limits<int64_t>::max() - step) return value;
  return value - into + step;
}

// Rounds towards the past for negative times too: 7300 gives 7200, and -100 gives -3600.
int64_t stepAtOrBefore(int64_t value, int64_t step) { return value - ((value % step) + step) % step; }

// A capacity up to 15 is taken as lying inside the string object and adds nothing; above that the
// capacity counts, not the length, as it is what the buffer occupies.
size_t textBytes(const std::string& text) { return sizeof text + (text.capacity() > 15 ? text.capacity() : 0); }

size_t offenderBytes(const std::vector<Offender>& offenders) {
  size_t bytes = sizeof offenders;
  for (const Offender& offender : offenders) {
    bytes += sizeof offender + textBytes(offender.sourceMAC);
    for (const OffenderLabel& label : offender.labels) bytes += textBytes(label.label) + sizeof label.count;
  }
  return bytes;
}

size_t pointBytes(const std::vector<HistoryPoint>& points) {
  size_t bytes = sizeof points;
  for (const HistoryPoint& point : points) bytes += sizeof point + textBytes(point.kind) + textBytes(point.label);
  return bytes;
}

size_t incidentBytes(const Incident& incident) {
  return sizeof incident + textBytes(incident.subject) + textBytes(incident.memberName) + textBytes(incident.label) +
         (incident.acknowledgedBy ? textBytes(*incident.acknowledgedBy) : 0);
}

size_t openCountBytes(const std::vector<IncidentTotals::OpenCount>& counts) {
  size_t bytes = sizeof counts;
  for (const IncidentTotals::OpenCount& count : counts) bytes += sizeof count + textBytes(count.label);
  return bytes;
}

size_t incidentListBytes(const std::vector<Incident>& incidents) {
  size_t bytes = sizeof incidents;
  for (const Incident& incident : incidents) bytes += incidentBytes(incident);
  return bytes;
}

// An incident that was not found is a result like any other and still counts the optional's own
// size. No estimate here may be 0, since zero bytes marks an entry that is still running.
size_t detailBytes(const std::optional<IncidentDetail>& detail) {
  size_t bytes = sizeof detail;
  if (!detail) return bytes;
  bytes += incidentBytes(detail->incident) + detail->days.size() * sizeof(IncidentDay);
  for (const std::string& mac : detail->sourceMACs) bytes += textBytes(mac);
  for (const IncidentEvent& event : detail->events) {
    bytes += sizeof event + textBytes(event.event) + textBytes(event.author) + textBytes(event.text);
  }
  return bytes;
}

size_t summaryBytes(const std::vector<FrameSummary>& frames) {
  size_t bytes = sizeof frames;
  for (const FrameSummary& frame : frames) {
    bytes += sizeof frame + textBytes(frame.sourceMAC) + textBytes(frame.label) + textBytes(frame.sender);
  }
  return bytes;
}

size_t integerBytes(const int64_t&) { return sizeof(int64_t); }

// The offenders of adjoining parts of one window as one read of the whole
// gives them: per exchange LAN and MAC, each label's frames summed, the
// first and last capture the earliest and the latest.
std::vector<Offender> mergeOffenders(const std::vector<const std::vector<Offender>*>& parts) {
  // The map's order (exchange, MAC, label) is also the order of the merged list, and it puts an
  // offender's labels next to each other, which the grouping below relies on.
  std::map<std::tuple<int64_t, std::string, std::string>, int64_t> labels;
  for (const std::vector<Offender>* part : parts) {
    for (const Offender& offender : *part) {
      for (const OffenderLabel& label : offender.labels) {
        labels[{offender.exchangeId, offender.sourceMAC, label.label}] += label.count;
      }
    }
  }
  // An offender's first and last capture are over all its labels.
  std::map<std::pair<int64_t, std::string>, std::pair<int64_t, int64_t>> seen;
  for (const std::vector<Offender>* part : parts) {
    for (const Offender& offender : *part) {
      auto [at, added] =
          seen.try_emplace({offender.exchangeId, offender.sourceMAC}, std::pair{offender.firstSeen, offender.lastSeen});
      if (added) continue;
      at->second.first = std::min(at->second.first, offender.firstSeen);
      at->second.second = std::max(at->second.second, offender.lastSeen);
    }
  }
  std::vector<Offender> merged;
  for (const auto& [key, frames] : labels) {
    const auto& [exchangeId, sourceMAC, label] = key;
    // Comparing with the last offender is enough because the keys are sorted. A label with 3
    // frames in one part and 2 in another arrives here once, with 5.
    if (merged.empty() || merged.back().exchangeId != exchangeId || merged.back().sourceMAC != sourceMAC) {
      Offender& offender = merged.emplace_back();
      offender.exchangeId = exchangeId;
      offender.sourceMAC = sourceMAC;
      std::tie(offender.firstSeen, offender.lastSeen) = seen.at({exchangeId, sourceMAC});
    }
    merged.back().labels.push_back({label, frames});
    merged.back().count += frames;
  }
  return merged;
}

}  // namespace

// Holds references to both store sides, so they must outlive the cache.
ReadCache::ReadCache(HistoryReader& reads, IncidentActions& actions, std::function<int64_t()> now, Limits limits)
    : reads_(reads), actions_(actions), now_(std::move(now)), limits_(limits) {}

template <typename T>
Result<T> ReadCache::cached(const std::string& key, const std::function<Result<T>()>& read,
                            size_t (*bytesOf)(const T&)) {
  std::shared_ptr<Flight> flight;
  uint64_t generation = 0;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    const int64_t now = now_();
    auto found = entries_.find(key);
    // The age runs from the start of the read: with 5 seconds, a result read at 100 serves until
    // 104 and is read anew at 105. A running read is joined whatever its age.
    if (found != entries_.end() && found->second.flight->done && now - found->second.readAt >= limits_.seconds) {
      bytes_ -= found->second.bytes;
      entries_.erase(found);
      found = entries_.end();
    }
    if (found != entries_.end()) {
      // This copy of the pointer keeps the flight alive while the lock is given up in the wait,
      // even if the entry is erased or cleared meanwhile.
      std::shared_ptr<Flight> running = found->second.flight;
      ++waiting_;
      finished_.wait(lock, [&running] { return running->done; });
      --waiting_;
      if (!running->value) return std::unexpected(running->error);
      // The stored value has lost its type, so the cast holds only while each leading word of a
      // key belongs to one result type. A new read needs a word of its own.
      return *std::static_pointer_cast<const T>(running->value);
    }
    flight = std::make_shared<Flight>();
    // Entered before the read starts, so that callers of the same key find it and wait.
    entries_[key] = Entry{flight, now, 0, nextOrder_++};
    generation = generation_;
  }
  // Runs without the lock, so reads of other keys go on meanwhile. It runs in the caller's thread
  // before cached() returns, which is why the functions passed in may capture locals by reference.
  Result<T> result = read();
  std::shared_ptr<const T> value;
  size_t bytes = 0;
  if (result) {
    bytes = bytesOf(*result);
    value = std::make_shared<const T>(*result);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    flight->done = true;
    if (value) {
      flight->value = value;
    } else {
      flight->error = result.error();
    }
    auto entry = entries_.find(key);
    // Still this flight's entry (not dropped by clear()), kept when it
    // succeeded and fits.
    if (entry != entries_.end() && entry->second.flight == flight) {
      // A failed or too large result still reaches this caller and the waiting ones through the
      // flight. Its entry goes, so the next caller reads again.
      if (value && generation == generation_ && bytes <= limits_.largest) {
        makeRoom(bytes, now_());
        entry->second.bytes = bytes;
        bytes_ += bytes;
      } else {
        entries_.erase(entry);
      }
    }
  }
  // One condition variable serves every key, so all waiters are woken and each checks its own
  // flight.
  finished_.notify_all();
  return result;
}

void ReadCache::makeRoom(size_t incoming, int64_t now) {
  // The map already holds the entry being finished, while bytes_ lacks its size: with a limit of
  // 64 entries, the 65th makes this true.
  const auto full = [&] { return entries_.size() > limits_.entries || bytes_ + incoming > limits_.bytes; };
  for (auto at = entries_.begin(); at != entries_.end() && full();) {
    if (at->second.flight->done && now - at->second.readAt >= limits_.seconds) {
      bytes_ -= at->second.bytes;
      at = entries_.erase(at);
    } else {
      ++at;
    }
  }
  while (full()) {
    // The oldest finished one; reads running stay (their callers wait).
    auto oldest = entries_.end();
    // Order is given when a read starts, so the oldest is the one started first, not the one least
    // recently used.
    for (auto at = entries_.begin(); at != entries_.end(); ++at) {
      if (at->second.bytes == 0) continue;
      if (oldest == entries_.end() || at->second.order < oldest->second.order) oldest = at;
    }
    // With nothing finished left to drop, the map may stay above its entry limit while many reads
    // run.
    if (oldest == entries_.end()) return;
    bytes_ -= oldest->second.bytes;
    entries_.erase(oldest);
  }
}

void ReadCache::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Running reads lose their entries too: cached() then finds no entry with its flight and keeps
  // nothing, so an answer begun before a change is not served to later callers.
  entries_.clear();
  bytes_ = 0;
  ++generation_;
}

size_t ReadCache::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}

ReadCache::Held ReadCache::held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Held held;
  // Entries still being read have zero bytes and are not counted.
  for (const auto& [key, entry] : entries_) held.entries += entry.bytes > 0 ? 1 : 0;
  held.bytes = bytes_;
  return held;
}

Result<std::vector<Offender>> ReadCache::offenders(std::optional<int64_t> exchangeId, int64_t from, int64_t to) {
  const auto part = [&](int64_t partFrom, int64_t partTo) {
    return cached<std::vector<Offender>>(
        Key("offenders").add(exchangeId).add(partFrom).add(partTo).text(),
        [&] { return reads_.offenders(exchangeId, partFrom, partTo); }, offenderBytes);
  };
  // The whole hours within the window, and the partial ones at its ends.
  const int64_t hours0 = stepAtOrAfter(from, 3600);
  // A window open to the end of time keeps its end whole: its key does not
  // move, and no hour starts after the last whole one.
  const int64_t hours1 = to > std::numeric_limits<int64_t>::max() - 2 * 3600 ? to : stepAtOrBefore(to, 3600);
  // One read suffices for an empty window, one already on whole hours, or one without a whole
  // hour, such as 7300 to 10900, where both bounds become 10800.
  if (to <= from || hours0 >= hours1 || (hours0 == from && hours1 == to)) return part(from, to);
  std::vector<std::vector<Offender>> read;
  // From 7300 to 18100 the parts are 7300 to 10800, 10800 to 18000 and 18000 to 18100. A second
  // later the middle one has the same key. Parts expire separately, so an answer may join reads of
  // different ages.
  for (auto [partFrom, partTo] : {std::pair{from, hours0}, std::pair{hours0, hours1}, std::pair{hours1, to}}) {
    if (partFrom >= partTo) continue;
    Result<std::vector<Offender>> one = part(partFrom, partTo);
    // An error in one part fails the whole window; parts read before it stay cached.
    if (!one) return one;
    read.push_back(std::move(*one));
  }
  std::vector<const std::vector<Offender>*> parts;
  // Pointers are taken once `read` has stopped growing, as a push_back could move its elements.
  for (const std::vector<Offender>& one : read) parts.push_back(&one);
  return mergeOffenders(parts);
}

Result<int64_t> ReadCache::withheld(int64_t from, int64_t to) {
  // Counted by the hours that start within [from, to).
  from = stepAtOrAfter(from, 3600);
  // The end is rounded up as well: for 7300 to 18100 the range becomes 10800 to 21600, which still
  // takes in the hour starting at 18000.
  to = stepAtOrAfter(to, 3600);
  return cached<int64_t>(
      Key("withheld").add(from).add(to).text(), [&] { return reads_.withheld(from, to); }, integerBytes);
}

Result<std::vector<HistoryPoint>> ReadCache::history(const HistoryQuery& query) {
  // Counted by the hours, or (read from the days' table) the days, that
  // start within [from, to).
  HistoryQuery asked = query;
  // The daily history has no member column, so a query by ASN counts hours even with a step of a
  // day.
  const int64_t rows = query.step == 86400 && !query.asn ? 86400 : 3600;
  asked.from = stepAtOrAfter(query.from, rows);
  asked.to = stepAtOrAfter(query.to, rows);
  return cached<std::vector<HistoryPoint>>(
      Key("history")
          .add(asked.exchangeId)
          .add(asked.sourceMAC)
          .add(asked.asn)
          .add(asked.label)
          .add(asked.from)
          .add(asked.to)
          .add(asked.step)
          .text(),
      [&] { return reads_.history(asked); }, pointBytes);
}

Result<std::vector<Incident>> ReadCache::incidents(const IncidentFilter& filter) {
  std::optional<IncidentState> state = filter.state;
  // Only whether marks are asked for enters the key; their time would give a polling page a new
  // key whenever it moved.
  const std::string key = Key("incidents")
                              .add(filter.exchangeId)
                              .add(filter.asn)
                              .add(filter.sourceMAC)
                              .add(filter.label)
                              .add(state ? std::optional<int64_t>(static_cast<int64_t>(*state)) : std::nullopt)
                              .add(filter.limit)
                              .add(filter.marksAt ? "marks" : "plain")
                              .text();
  return cached<std::vector<Incident>>(
      key, [&] { return reads_.incidents(filter); }, incidentListBytes);
}

Result<std::vector<IncidentTotals::OpenCount>> ReadCache::openIncidentCounts() {
  return cached<std::vector<IncidentTotals::OpenCount>>(
      Key("open incident counts").text(), [&] { return reads_.openIncidentCounts(); }, openCountBytes);
}

Result<std::optional<IncidentDetail>> ReadCache::incident(int64_t id) {
  return cached<std::optional<IncidentDetail>>(
      Key("incident").add(id).text(), [&] { return reads_.incident(id); }, detailBytes);
}

// The window's ends are keyed as given, since rounding them would change which frames are listed;
// only queries with the same ends share a result.
Result<std::vector<FrameSummary>> ReadCache::frames(const FrameSelection& selection) {
  const std::string key =
      Key("frames")
          .add(selection.kind ? std::optional<int64_t>(static_cast<int64_t>(*selection.kind)) : std::nullopt)
          .add(selection.exchangeId)
          .add(selection.sourceMAC)
          .add(selection.label)
          .add(selection.from)
          .add(selection.to)
          .add(selection.limit)
          .text();
  return cached<std::vector<FrameSummary>>(
      key, [&] { return reads_.frames(selection); }, summaryBytes);
}

Result<bool> ReadCache::addRemark(int64_t incidentId, const char* kind, const std::string& author,
                                  const std::string& text, int64_t at) {
  Result<bool> added = actions_.addRemark(incidentId, kind, author, text, at);
  // Cleared after the write: a read started between an earlier clear and the write could keep the
  // old state. A failed write clears too, at the cost of some repeated reads.
  clear();
  return added;
}

// A silence can change the marks in listings kept under many keys, so everything is dropped rather
// than single entries.
Result<int64_t> ReadCache::addSilence(const Silence& silence) {
  Result<int64_t> added = actions_.addSilence(silence);
  clear();
  return added;
}

Result<bool> ReadCache::endSilence(int64_t id, const std::string& by, int64_t now) {
  Result<bool> ended = actions_.endSilence(id, by, now);
  clear();
  return ended;
}

}  // namespace ixsentry::receiver
