// The pages' shared reads: the same answers as the store's own reads, on
// SQLite and PostgreSQL, over windows cut anywhere; the operators' changes
// seen at once; one read for callers asking together; the limits kept.
#include "receiver/store/read_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "receiver/receiver_test_support.h"
#include "receiver/store/store.h"

namespace ixsentry::receiver {
namespace {

using testing::day;
using testing::day0;
using testing::frameFrom;
using testing::hour;

// Fields compared as a whole: a cached read must give what the store gives.
auto fields(const Offender& o) {
  // Labels are flattened to pairs so that the tuple compares them by value, their order included.
  std::vector<std::pair<std::string, int64_t>> labels;
  for (const OffenderLabel& label : o.labels) labels.emplace_back(label.label, label.count);
  return std::tuple(o.exchangeId, o.sourceMAC, labels, o.count, o.firstSeen, o.lastSeen);
}
auto fields(const HistoryPoint& p) { return std::tuple(p.start, p.kind, p.label, p.frames); }
auto fields(const Incident& i) {
  return std::tuple(i.id, i.exchangeId, i.subject, i.memberAsn, i.memberName, i.label, i.state, i.opened, i.lastSeen,
                    i.resolved, i.reopenCount, i.frames, i.acknowledgedBy, i.silenced);
}
template <typename T>
auto fields(const std::vector<T>& values) {
  // The decltype is never evaluated, so an empty vector is fine here. Comparing the resulting
  // vectors checks length and order as well as the fields.
  std::vector<decltype(fields(values.front()))> out;
  for (const T& value : values) out.push_back(fields(value));
  return out;
}

class ReadCacheFixture : public testing::MigratedStoreTest {
 protected:
  void SetUp() override {
    MigratedStoreTest::SetUp();
    if (!ready()) return;
    // The store serves as both the reader and the taker of operators' actions. Time comes from
    // `clock`, so a test decides when a kept read expires.
    cache = std::make_unique<ReadCache>(*store, *store, [this] { return clock.load(); });
  }
  void TearDown() override {
    // The cache refers to the store, so it has to go first.
    cache.reset();
    store.reset();
  }
  // Stores one batch straight through the store, not the cache, so the cache is not told of it.
  // Each tuple is MAC, label, capture time and exchange.
  void put(const std::vector<std::tuple<std::string, std::string, int64_t, int64_t>>& frames, int64_t withheld = 0) {
    ReceivedBatch batch;
    batch.kind = BatchKind::KnownBad;
    batch.sender = "192.0.2.7";
    batch.withheld = withheld;
    for (const auto& [mac, label, captured, exchange] : frames) {
      ReceivedFrame& f = batch.frames.emplace_back();
      f.exchangeId = exchange;
      f.sourceMAC = mac;
      f.label = label;
      f.frame = frameFrom(mac);
      f.captured = CaptureTime{captured, 0, 0};
      // The batch arrives a minute after its latest frame was captured.
      batch.receivedAt = std::max(batch.receivedAt, captured + 60);
    }
    // A new digest for each call, so that a batch is not taken for one already stored.
    batch.bodyDigest = "digest " + std::to_string(++batches);
    Result<StoreOutcome> stored = store->storeBatch(batch);
    // A failed assertion leaves this helper but not the test that called it.
    ASSERT_TRUE(stored) << stored.error().message;
  }

  std::atomic<int64_t> clock{1000};
  std::unique_ptr<ReadCache> cache;
  int batches = 0;
};

TEST_P(ReadCacheFixture, GivesWhatTheStoreGivesOverWindowsCutAnywhere) {
  // Two MACs over two months on two exchange LANs, frames in whole and
  // partial hours, days and a month, so that every part of a window meets
  // some.
  const int64_t march = 1772323200;  // 2026-03-01T00:00:00Z
  // The last frame is on exchange 1, so the reads for exchange 3814 and those for all exchanges
  // have to differ.
  put({{"00:11:22:33:44:55", "OSPF", day0 + 10, 3814},
       {"00:11:22:33:44:55", "OSPF", day0 + hour + 59, 3814},
       {"00:11:22:33:44:55", "CDP", day0 + 2 * hour + 1, 3814},
       {"00:11:22:33:44:66", "OSPF", day0 + day + 30 * 60, 3814},
       {"00:11:22:33:44:66", "STP", day0 + 40 * day + 7 * hour + 5, 3814},
       {"00:11:22:33:44:55", "OSPF", march + 5 * hour + 1800, 3814},
       {"00:11:22:33:44:77", "OSPF", day0 + 2 * hour + 1, 1}},
      12);
  // Ends are exclusive: the frame at day0 + hour + 59 is outside the third window and is the first
  // frame of the fourth. The open-ended window starts one second after the last frame, so it must
  // come out empty.
  const std::vector<std::pair<int64_t, int64_t>> windows = {
      {day0, march + day},                      // whole hours only
      {day0 + 5, day0 + 2 * hour + 30},         // partial hours at both ends
      {day0 + hour + 58, day0 + hour + 59},     // within one hour, empty
      {day0 + hour + 59, day0 + 2 * hour + 2},  // from inside an hour to inside the next
      {day0 + 1800, march + 6 * hour + 1},      // months, days, hours and partial ends
      {day0 + 1800, day0 + 1800},               // empty
      {march + 5 * hour + 1801, INT64_MAX},     // open end
  };
  for (const auto& [from, to] : windows) {
    SCOPED_TRACE(std::to_string(from - day0) + " to " + std::to_string(to - day0));
    for (std::optional<int64_t> exchange : {std::optional<int64_t>(), std::optional<int64_t>(3814)}) {
      // The direct read is the reference; the first cached read has to fetch, and the repeat below
      // may answer from what that fetch left.
      Result<std::vector<Offender>> direct = store->offenders(exchange, from, to);
      Result<std::vector<Offender>> shared = cache->offenders(exchange, from, to);
      ASSERT_TRUE(direct && shared);
      EXPECT_EQ(fields(*shared), fields(*direct));
      // Asked again, from what is kept.
      EXPECT_EQ(fields(*cache->offenders(exchange, from, to)), fields(*direct));
    }
    EXPECT_EQ(*cache->withheld(from, to), *store->withheld(from, to));
    for (int64_t step : {hour, day}) {
      for (std::optional<int64_t> asn : {std::optional<int64_t>(), std::optional<int64_t>(64500)}) {
        // The end is capped for the INT64_MAX window, which would otherwise ask for steps without
        // practical end. The cap lies after the start of each window in the list.
        HistoryQuery query{.exchangeId = std::nullopt,
                           .sourceMAC = std::nullopt,
                           .asn = asn,
                           .label = std::nullopt,
                           .from = from,
                           .to = std::min(to, march + 2 * day),
                           .step = step};
        EXPECT_EQ(fields(*cache->history(query)), fields(*store->history(query)));
      }
    }
  }
  for (const std::optional<std::string>& mac :
       {std::optional<std::string>(), std::optional<std::string>("00:11:22:33:44:55")}) {
    // The window holds seven frames, four of them from the named MAC, so the limit of 3 cuts in
    // both cases and the ids show whether the same frames were chosen in the same order.
    FrameSelection selection{.sourceMAC = mac, .from = day0 + 5, .to = march + day, .limit = 3};
    const auto ids = [](const Result<std::vector<FrameSummary>>& frames) {
      std::vector<int64_t> out;
      for (const FrameSummary& f : frames.value()) out.push_back(f.id);
      return out;
    };
    EXPECT_EQ(ids(cache->frames(selection)), ids(store->frames(selection)));
  }
  IncidentFilter marked{.state = IncidentState::Open, .marksAt = day0};
  EXPECT_EQ(fields(*cache->incidents(marked)), fields(*store->incidents(marked)));
  // The front page's groups of open incidents: what the listing counts.
  std::map<std::pair<int64_t, std::string>, std::pair<int64_t, int64_t>> groups;  // count, oldest
  // Held in a local so that the loop does not walk a vector inside a result that is already gone.
  const std::vector<Incident> listed = store->incidents(marked).value();
  for (const Incident& incident : listed) {
    // try_emplace sets up a group just the first time it is seen, with count 0 and this incident's
    // opening. The lines after it run for each incident, so the first is counted once too.
    auto [group, fresh] = groups.try_emplace({incident.exchangeId, incident.label}, 0, incident.opened);
    group->second.first += 1;
    group->second.second = std::min(group->second.second, incident.opened);
  }
  std::map<std::pair<int64_t, std::string>, std::pair<int64_t, int64_t>> counted;
  const std::vector<IncidentTotals::OpenCount> opened = cache->openIncidentCounts().value();
  for (const IncidentTotals::OpenCount& open : opened) {
    counted[{open.exchangeId, open.label}] = {open.count, open.oldest};
  }
  EXPECT_EQ(counted, groups);
  // Two empty maps would also be equal; this makes sure there were several groups to compare.
  EXPECT_GT(groups.size(), 1u);
  // One CDP frame was stored, so the listing gives one incident, whose id is then used to read the
  // detail.
  IncidentFilter one{.label = std::string("CDP"), .limit = 1};
  ASSERT_EQ(cache->incidents(one)->size(), 1u);
  const int64_t id = cache->incidents(one)->front().id;
  EXPECT_EQ(fields((*cache->incident(id))->incident), fields((*store->incident(id))->incident));
  // An unknown id is a successful read holding nothing: the arrow reaches the optional inside the
  // result.
  EXPECT_FALSE(cache->incident(id + 1000)->has_value());
}

TEST_P(ReadCacheFixture, KeepsReadsForItsSecondsButShowsOperatorsChangesAtOnce) {
  put({{"00:11:22:33:44:55", "OSPF", day0 + 10, 3814}});
  // Marks are worked out for day0 + 100, which the silence added below covers until it is ended at
  // day0 + 50.
  const IncidentFilter listing{.marksAt = day0 + 100};
  const int64_t id = cache->incidents(listing)->front().id;
  // Reading the detail now leaves it in the cache, so the note further down has an older copy to
  // replace.
  ASSERT_EQ(cache->incident(id).value()->events.size(), 1u);
  const auto frames = [&] { return cache->offenders(std::nullopt, day0, day0 + day)->front().count; };
  EXPECT_EQ(frames(), 1);

  // A batch shows once the kept read has had its seconds.
  put({{"00:11:22:33:44:55", "OSPF", day0 + 20, 3814}});
  // The read was kept at 1000. At 1004 it still answers with the old count; at 1005, five seconds
  // old, it is read again.
  clock += 4;
  EXPECT_EQ(frames(), 1);
  clock += 1;
  EXPECT_EQ(frames(), 2);

  // An operator's acknowledgement, note or silence shows on the next read.
  ASSERT_TRUE(cache->addRemark(id, remark::acknowledged, "alice", "", day0 + 200).value());
  EXPECT_EQ(cache->incidents(listing)->front().acknowledgedBy, "alice");
  ASSERT_TRUE(cache->addRemark(id, remark::note, "bob", "looking", day0 + 300).value());
  EXPECT_EQ(cache->incident(id).value()->events.back().text, "looking");
  // Puts an unsilenced listing in the cache just before the silence is added.
  EXPECT_FALSE(cache->incidents(listing)->front().silenced);
  Silence silence;
  silence.sourceMAC = "00:11:22:33:44:55";
  silence.starts = day0;
  silence.ends = day0 + day;
  silence.reason = "maintenance";
  silence.author = "alice";
  silence.created = day0;
  Result<int64_t> silenced = cache->addSilence(silence);
  ASSERT_TRUE(silenced);
  EXPECT_TRUE(cache->incidents(listing)->front().silenced);
  // Ended at day0 + 50, before the listing's marksAt of day0 + 100, so the incident is no longer
  // marked silenced.
  ASSERT_TRUE(cache->endSilence(*silenced, "alice", day0 + 50).value());
  EXPECT_FALSE(cache->incidents(listing)->front().silenced);
}

// A reader whose offenders() waits until the test lets it finish, and
// counts its reads; other reads are not used here.
class HeldReader final : public HistoryReader {
 public:
  Result<std::vector<Offender>> offenders(std::optional<int64_t>, int64_t from, int64_t) override {
    std::unique_lock<std::mutex> lock(mutex);
    ++reads;
    started.notify_all();
    // Waiting gives up the mutex, so readCount() and release() can still get in while a read is
    // held. With `held` false the call goes straight through.
    released.wait(lock, [this] { return !held; });
    if (failing) return fail("no database");
    // `from` doubles as the result's size, so a test picks how large an answer is, and each size
    // is a different question to the cache.
    std::vector<Offender> result(static_cast<size_t>(from));  // as many offenders as `from` says
    for (Offender& offender : result) offender.sourceMAC = "00:11:22:33:44:55";
    return result;
  }
  Result<int64_t> withheld(int64_t, int64_t) override { return 0; }
  Result<std::vector<HistoryPoint>> history(const HistoryQuery&) override { return {}; }
  Result<std::vector<Incident>> incidents(const IncidentFilter&) override { return {}; }
  Result<std::optional<IncidentDetail>> incident(int64_t) override { return std::nullopt; }
  Result<IncidentTotals> incidentTotals() override { return {}; }
  Result<std::vector<IncidentTotals::OpenCount>> openIncidentCounts() override { return {}; }
  Result<std::vector<FrameSummary>> frames(const FrameSelection&) override { return {}; }
  Result<std::vector<StoredFrame>> frameContents(const FrameSelection&) override { return {}; }
  Result<std::optional<StoredFrame>> frame(int64_t) override { return std::nullopt; }
  Result<StoreTotals> totals() override { return {}; }
  Result<int64_t> withheldRecords(int64_t, int64_t) override { return 0; }

  void release() {
    // Changed under the mutex, so a reader about to sleep cannot miss it between checking `held`
    // and waiting.
    std::lock_guard<std::mutex> lock(mutex);
    held = false;
    released.notify_all();
  }
  int readCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return reads;
  }

  std::mutex mutex;
  std::condition_variable started, released;
  bool held = false;
  bool failing = false;
  int reads = 0;
};

class NoActions final : public IncidentActions {
 public:
  Result<bool> addRemark(int64_t, const char*, const std::string&, const std::string&, int64_t) override {
    return true;
  }
  Result<int64_t> addSilence(const Silence&) override { return 1; }
  Result<bool> endSilence(int64_t, const std::string&, int64_t) override { return true; }
  Result<std::vector<Silence>> silences(int64_t, int64_t) override { return {}; }
  Result<std::vector<Silence>> silencesOf(int64_t, int64_t) override { return {}; }
  Result<OperatorTotals> operatorTotals(int64_t) override { return {}; }
};

TEST(ReadCache, CallersAskingTogetherShareOneRead) {
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failing" : "succeeding");
    HeldReader reader;
    reader.held = true;
    reader.failing = failing;
    NoActions actions;
    ReadCache cache(reader, actions, [] { return int64_t{0}; });
    // All four slots exist before a thread starts and the vector does not grow, so the references
    // stay good and each thread writes its own slot.
    std::vector<std::optional<Result<std::vector<Offender>>>> results(4);
    std::vector<std::thread> callers;
    for (auto& result : results) callers.emplace_back([&] { result = cache.offenders(std::nullopt, 3, 3); });
    // The first caller reads; the others wait for it.
    while (cache.waiting() < results.size() - 1) std::this_thread::yield();
    EXPECT_EQ(reader.readCount(), 1);
    // Released once three callers are known to be waiting. Any earlier, a late caller could find a
    // finished read and the test would not show sharing.
    reader.release();
    for (std::thread& caller : callers) caller.join();
    // The waiters get the reader's outcome whether it is a value or an error, though the reader
    // ran once.
    for (auto& result : results) {
      EXPECT_EQ(result->has_value(), !failing);
      if (!failing) {
        EXPECT_EQ((*result)->size(), 3u);
      }
    }
    // A failure is not kept: the next caller reads again.
    (void)cache.offenders(std::nullopt, 3, 3);
    // The clock stays at 0, so a success is still fresh and answers without a read; after a
    // failure a second read is due.
    EXPECT_EQ(reader.readCount(), failing ? 2 : 1);
  }
}

TEST(ReadCache, KeepsWithinItsEntriesAndBytes) {
  HeldReader reader;
  NoActions actions;
  // The cache below reads this through a reference, so adding to it moves that cache's time.
  int64_t now = 0;
  const auto readsFor = [&reader](ReadCache& cache, int64_t offenders) {
    // Tells whether a call was answered from the cache: 0 if it was, 1 if the reader had to be
    // asked.
    const int before = reader.readCount();
    (void)cache.offenders(std::nullopt, offenders, offenders);
    return reader.readCount() - before;
  };
  // The bytes one more offender adds to a result.
  ReadCache probe(reader, actions, [] { return int64_t{0}; });
  (void)readsFor(probe, 1);
  const size_t one = probe.held().bytes;
  (void)readsFor(probe, 2);
  // With b bytes for an entry and x for an offender, `one` is b + x and both entries together are
  // 2b + 3x. Taking away 2b + 2x leaves x.
  const size_t offender = probe.held().bytes - 2 * one;

  ReadCache cache(
      reader, actions, [&now] { return now; },
      ReadCache::Limits{.seconds = 5, .entries = 3, .bytes = 250 * offender, .largest = 100 * offender});
  // Too large to keep: read every time.
  EXPECT_EQ(readsFor(cache, 101), 1);
  EXPECT_EQ(readsFor(cache, 101), 1);
  EXPECT_EQ(cache.held().entries, 0u);
  // Three kept; a fourth drops the oldest.
  for (int64_t n : {1, 2, 3}) EXPECT_EQ(readsFor(cache, n), 1);
  // This hit does not make the entry any younger: the fourth read still drops it, as the later
  // read of 1 shows.
  EXPECT_EQ(readsFor(cache, 1), 0);
  EXPECT_EQ(readsFor(cache, 4), 1);
  EXPECT_EQ(cache.held().entries, 3u);
  // Reading 1 again fills the cache once more and drops 2, now the oldest, which is why 3 is still
  // answered below.
  EXPECT_EQ(readsFor(cache, 1), 1);
  EXPECT_EQ(readsFor(cache, 3), 0);
  // Expired, read again.
  now += 5;
  EXPECT_EQ(readsFor(cache, 3), 1);
  // By bytes: 90 and 91 offenders fit together, not with 92 as well.
  ReadCache small(
      reader, actions, [] { return int64_t{0}; },
      ReadCache::Limits{.seconds = 5, .entries = 100, .bytes = 250 * offender, .largest = 100 * offender});
  // 90 + 91 = 181 offenders fit under 250. Adding 92 would make 273, so the oldest goes and 91 +
  // 92 = 183 stay.
  for (int64_t n : {90, 91, 92}) EXPECT_EQ(readsFor(small, n), 1);
  EXPECT_LE(small.held().bytes, 250 * offender);
  EXPECT_EQ(readsFor(small, 92), 0);
  // The 90 were dropped to make room, so they are read again although the clock has not moved.
  EXPECT_EQ(readsFor(small, 90), 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, ReadCacheFixture, ::testing::Values("sqlite", "postgresql"));

}  // namespace
}  // namespace ixsentry::receiver
