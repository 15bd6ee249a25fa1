// The history and the incidents the store keeps at ingest, in SQLite and in
// PostgreSQL, with every time given by the test: a storm, a quiet day, a
// relapse within and beyond the reopen window, a member export that moves a
// MAC to another member, frames expiring while the history stays, and a
// database of the schema before the history, upgraded.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <map>
#include <tuple>

#include "receiver/receiver_test_support.h"
#include "receiver/store/batch_history.h"
#include "receiver/store/schema.h"
#include "receiver/store/store.h"

namespace ixsentry::receiver {
namespace {

using testing::day;
using testing::day0;
using testing::frameFrom;
using testing::hour;
constexpr const char* macA = "00:11:22:33:44:55";
constexpr const char* macB = "00:11:22:33:44:66";

ReceivedFrame frame(const std::string& mac, const std::string& label, int64_t captured,
                    std::optional<int64_t> asn = std::nullopt, int64_t exchange = 3814) {
  ReceivedFrame f;
  f.exchangeId = exchange;
  f.sourceMAC = mac;
  f.label = label;
  f.frame = frameFrom(mac);
  f.captured = CaptureTime{captured, 0, 0};
  f.memberAsn = asn;
  if (asn) f.memberName = "Member <" + std::to_string(*asn) + ">";
  return f;
}

// `count` frames one minute apart from `first` on.
std::vector<ReceivedFrame> storm(const std::string& mac, const std::string& label, int64_t first, int count,
                                 std::optional<int64_t> asn = std::nullopt) {
  std::vector<ReceivedFrame> frames;
  for (int i = 0; i < count; ++i) frames.push_back(frame(mac, label, first + i * 60, asn));
  return frames;
}

class HistoryFixture : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    database = std::make_unique<testing::TestDatabase>(GetParam());
    if (!database->skipReason().empty()) GTEST_SKIP() << database->skipReason();
  }
  void TearDown() override { store.reset(); }
  void open() {
    Result<std::unique_ptr<Store>> opened = openStore(database->location());
    ASSERT_TRUE(opened) << opened.error().message;
    store = std::move(*opened);
    Result<void> migrated = store->migrate();
    ASSERT_TRUE(migrated) << migrated.error().message;
  }
  // Posted at the last frame's capture time plus a minute.
  void put(std::vector<ReceivedFrame> frames, int64_t withheld = 0, BatchKind kind = BatchKind::KnownBad) {
    int64_t receivedAt = 0;
    for (const ReceivedFrame& f : frames) receivedAt = std::max(receivedAt, f.captured.unixSeconds + 60);
    ReceivedBatch batch;
    batch.kind = kind;
    batch.sender = "192.0.2.7";
    batch.receivedAt = receivedAt;
    batch.frames = std::move(frames);
    batch.withheld = withheld;
    Result<StoreOutcome> stored = store->storeBatch(batch);
    ASSERT_TRUE(stored) << stored.error().message;
  }
  std::vector<Incident> incidents(IncidentFilter filter = {}) {
    Result<std::vector<Incident>> found = store->incidents(filter);
    EXPECT_TRUE(found) << found.error().message;
    return found ? *found : std::vector<Incident>{};
  }
  IncidentDetail detail(int64_t id) {
    Result<std::optional<IncidentDetail>> found = store->incident(id);
    EXPECT_TRUE(found && *found);
    return found && *found ? **found : IncidentDetail{};
  }
  std::vector<std::string> events(int64_t id) {
    std::vector<std::string> out;
    for (const IncidentEvent& event : detail(id).events) out.push_back(event.event + "@" + std::to_string(event.at));
    return out;
  }
  int64_t offenderCount(int64_t from, int64_t to) {
    Result<std::vector<Offender>> offenders = store->offenders(std::nullopt, from, to);
    EXPECT_TRUE(offenders) << offenders.error().message;
    int64_t total = 0;
    if (offenders)
      for (const Offender& o : *offenders) total += o.count;
    return total;
  }

  std::unique_ptr<testing::TestDatabase> database;
  std::unique_ptr<Store> store;
};

INSTANTIATE_TEST_SUITE_P(Backends, HistoryFixture, ::testing::ValuesIn(testing::kBackends),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

std::string at(int64_t t) { return std::to_string(t); }

TEST_P(HistoryFixture, AStormAQuietDayAndRelapsesWithinAndBeyondTheReopenWindow) {
  open();
  store->setIncidentPolicy({day, 7 * day});
  // A storm over two days: 23:00 to 01:59, 180 frames.
  const int64_t start = day0 + 23 * hour;
  put(storm(macA, "RA", start, 120, 64500));
  put(storm(macA, "RA", start + 2 * hour, 60, 64500));
  std::vector<Incident> open = incidents();
  ASSERT_EQ(open.size(), 1u);
  const Incident storming = open[0];
  EXPECT_EQ(storming.subject, "AS64500");
  EXPECT_EQ(storming.memberName, "Member <64500>");
  EXPECT_EQ(storming.state, IncidentState::Open);
  EXPECT_EQ(storming.opened, start);
  const int64_t lastFrame = start + 2 * hour + 59 * 60;
  EXPECT_EQ(storming.lastSeen, lastFrame);
  EXPECT_EQ(storming.frames, 180);
  IncidentDetail stormDetail = detail(storming.id);
  EXPECT_EQ(stormDetail.sourceMACs, std::vector<std::string>{macA});
  ASSERT_EQ(stormDetail.days.size(), 2u);
  EXPECT_EQ(stormDetail.days[0].day, day0);
  EXPECT_EQ(stormDetail.days[0].frames, 60);
  EXPECT_EQ(stormDetail.days[1].frames, 120);

  // Not yet quiet for a day; then quiet, resolved at its last frame plus a
  // day, however late the sweep.
  Result<int64_t> swept = store->resolveQuietIncidents(lastFrame + day - 1);
  ASSERT_TRUE(swept) << swept.error().message;
  EXPECT_EQ(*swept, 0);
  swept = store->resolveQuietIncidents(lastFrame + 3 * day);
  ASSERT_TRUE(swept) << swept.error().message;
  EXPECT_EQ(*swept, 1);
  const int64_t resolvedAt = lastFrame + day;
  EXPECT_EQ(events(storming.id), (std::vector<std::string>{"opened@" + at(start), "resolved@" + at(resolvedAt)}));
  EXPECT_EQ(incidents({.state = IncidentState::Open}).size(), 0u);

  // A relapse within seven days of resolving: the same incident, reopened.
  const int64_t relapse = resolvedAt + 6 * day;
  put(storm(macA, "RA", relapse, 5, 64500));
  open = incidents();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].id, storming.id);
  EXPECT_EQ(open[0].state, IncidentState::Open);
  EXPECT_EQ(open[0].reopenCount, 1);
  EXPECT_EQ(open[0].frames, 185);
  EXPECT_FALSE(open[0].resolved);

  // Quiet again, noticed by the next report rather than a sweep, and back
  // more than seven days later: a new incident; the old one resolved when
  // its quiet day ended.
  const int64_t secondLast = relapse + 4 * 60;
  const int64_t much_later = secondLast + day + 8 * day;
  put(storm(macA, "RA", much_later, 3, 64500));
  std::vector<Incident> all = incidents();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(all[0].id, storming.id);
  EXPECT_EQ(all[0].state, IncidentState::Open);
  EXPECT_EQ(all[0].frames, 3);
  EXPECT_EQ(all[0].opened, much_later);
  EXPECT_EQ(all[1].state, IncidentState::Resolved);
  EXPECT_EQ(all[1].resolved, secondLast + day);
  EXPECT_EQ(events(storming.id),
            (std::vector<std::string>{"opened@" + at(start), "resolved@" + at(resolvedAt), "reopened@" + at(relapse),
                                      "resolved@" + at(secondLast + day)}));

  Result<IncidentTotals> totals = store->incidentTotals();
  ASSERT_TRUE(totals) << totals.error().message;
  EXPECT_EQ(totals->opened, 2);
  EXPECT_EQ(totals->reopened, 1);
  EXPECT_EQ(totals->resolved, 2);
  ASSERT_EQ(totals->open.size(), 1u);
  EXPECT_EQ(totals->open[0].label, "RA");
  EXPECT_EQ(totals->open[0].count, 1);
  EXPECT_EQ(totals->open[0].oldest, much_later);
}

TEST_P(HistoryFixture, AMemberExportReloadMovesTheMACsReportsToTheNewMember) {
  open();
  put(storm(macA, "OSPF", day0, 10, 64500));
  // The export now gives the MAC to another member, within the same hour.
  put(storm(macA, "OSPF", day0 + 20 * 60, 10, 64501));
  // A MAC the export does not know is an incident of its own.
  put(storm(macB, "OSPF", day0 + 40 * 60, 2));
  std::map<std::string, int64_t> frames;
  for (const Incident& incident : incidents()) frames[incident.subject] = incident.frames;
  EXPECT_EQ(frames, (std::map<std::string, int64_t>{{"AS64500", 10}, {"AS64501", 10}, {macB, 2}}));
  EXPECT_EQ(incidents({.asn = 64501}).size(), 1u);
  EXPECT_EQ(incidents({.sourceMAC = std::string(macA)}).size(), 2u);
  EXPECT_EQ(incidents({.label = std::string("STP")}).size(), 0u);

  // The history keeps the member of the latest frames of the hour; asked by
  // member it counts what arrived under that member.
  Result<std::vector<HistoryPoint>> byMember = store->history({.asn = 64501, .from = day0, .to = day0 + day});
  ASSERT_TRUE(byMember) << byMember.error().message;
  ASSERT_EQ(byMember->size(), 1u);
  EXPECT_EQ((*byMember)[0].frames, 20);
  Result<std::vector<HistoryPoint>> byMAC =
      store->history({.sourceMAC = std::string(macA), .from = day0, .to = day0 + day, .step = day});
  ASSERT_TRUE(byMAC) << byMAC.error().message;
  ASSERT_EQ(byMAC->size(), 1u);
  EXPECT_EQ((*byMAC)[0].start, day0);
  EXPECT_EQ((*byMAC)[0].frames, 20);
}

// Frames scattered over three days, and windows of every shape over them:
// within one hour, across an hour boundary, whole hours, whole days with
// partial hours at either end. The counts must be what the frames hold.
TEST_P(HistoryFixture, OffendersOfAnyWindowCountWhatTheFramesHold) {
  open();
  std::vector<ReceivedFrame> frames;
  std::vector<int64_t> times;
  for (int64_t t = day0 - 2 * hour + 17; t < day0 + 2 * day + 5 * hour; t += 1789) times.push_back(t);
  for (size_t i = 0; i < times.size(); ++i)
    frames.push_back(frame(i % 2 ? macA : macB, i % 3 ? "RA" : "STP", times[i]));
  put(frames);
  put({frame(macA, "probe", day0)}, 0, BatchKind::Unknown);
  const std::vector<std::pair<int64_t, int64_t>> windows = {
      {day0 + 10, day0 + 3000},          {day0 + 3000, day0 + hour + 100},
      {day0, day0 + 5 * hour},           {day0 - 90 * 60, day0 + day + 3 * hour + 77},
      {day0 - 2 * hour, day0 + 3 * day}, {day0 + 5, day0 + 2 * day - 5},
      {day0 + day, day0 + day},          {day0 + day, day0},
  };
  for (auto [from, to] : windows) {
    int64_t expected = 0;
    for (int64_t t : times) expected += t >= from && t < to ? 1 : 0;
    EXPECT_EQ(offenderCount(from, to), expected) << "window " << from - day0 << " to " << to - day0;
  }
  // First and last seen come from the history's hours as from the frames.
  Result<std::vector<Offender>> offenders = store->offenders(std::nullopt, day0 - 2 * hour, day0 + 3 * day);
  ASSERT_TRUE(offenders) << offenders.error().message;
  int64_t first = INT64_MAX, last = 0;
  for (const Offender& o : *offenders) {
    first = std::min(first, o.firstSeen);
    last = std::max(last, o.lastSeen);
  }
  EXPECT_EQ(first, times.front());
  EXPECT_EQ(last, times.back());
}

// Windows of months add up whole months, the days and hours at their ends
// and the partial hours from the frames; once the frames are gone, windows
// of whole hours still count what they held.
TEST_P(HistoryFixture, OffendersOfWindowsAcrossMonthsCountWhatTheFramesHeld) {
  open();
  std::vector<int64_t> times;
  for (int64_t t = day0 - 40 * day + 13; t < day0 + 80 * day; t += 7 * hour + 13) times.push_back(t);
  // Posted a day at a time, as daemons would.
  std::vector<ReceivedFrame> frames;
  for (size_t i = 0; i < times.size(); ++i) {
    frames.push_back(frame(i % 2 ? macA : macB, i % 3 ? "RA" : "STP", times[i]));
    if (i + 1 == times.size() || dayStart(times[i + 1]) != dayStart(times[i])) {
      put(frames);
      frames.clear();
    }
  }
  const auto expected = [&times](int64_t from, int64_t to) {
    int64_t n = 0;
    for (int64_t t : times) n += t >= from && t < to ? 1 : 0;
    return n;
  };
  const int64_t feb1 = day0 + 31 * day, dec1 = day0 - 31 * day;
  const std::vector<std::pair<int64_t, int64_t>> windows = {
      {dec1, feb1},                                            // two whole months
      {dec1 - 3 * day - 5 * hour, feb1 + 2 * day + 7 * hour},  // months with days and hours at either end
      {dec1 + day, feb1 + 20 * day},                           // a month with days at either end
      {day0 - 40 * day, day0 + 80 * day},                      // everything
      {day0 + 5 * day, feb1 - 3 * day},                        // days of one month only
  };
  for (auto [from, to] : windows) {
    EXPECT_EQ(offenderCount(from, to), expected(from, to)) << "window " << from - day0 << " to " << to - day0;
    EXPECT_EQ(offenderCount(from + 1234, to - 77), expected(from + 1234, to - 77))
        << "window " << from + 1234 - day0 << " to " << to - 77 - day0;
  }
  ASSERT_TRUE(store->prune(day0 + 100 * day));
  ASSERT_EQ(database->count("SELECT COUNT(*) FROM frames"), 0);
  for (auto [from, to] : windows) {
    EXPECT_EQ(offenderCount(from, to), expected(from, to)) << "window " << from - day0 << " to " << to - day0;
  }
}

// A daemon's clock may be off by days either way: its frames still count in
// the partial hours of a window, wherever their receive time puts them.
TEST_P(HistoryFixture, FramesOfADaemonWithItsClockOffCountInPartialHours) {
  open();
  const auto postAt = [this](int64_t receivedAt, std::vector<ReceivedFrame> frames) {
    ReceivedBatch batch;
    batch.sender = "192.0.2.7";
    batch.receivedAt = receivedAt;
    batch.frames = std::move(frames);
    Result<StoreOutcome> stored = store->storeBatch(batch);
    ASSERT_TRUE(stored) << stored.error().message;
  };
  postAt(day0 + 20 * 60, {frame(macA, "RA", day0 + 10 * 60)});               // on time
  postAt(day0 + 5 * day, {frame(macA, "RA", day0 + 11 * 60)});               // clock days behind
  postAt(day0 - 3 * day, {frame(macB, "STP", day0 + 12 * 60)});              // clock days ahead
  postAt(day0 + 2 * hour, {frame(macB, "STP", day0 + 2 * hour + 30 * 60)});  // in the other end's hour
  EXPECT_EQ(offenderCount(day0 + 5 * 60, day0 + 15 * 60), 3);
  EXPECT_EQ(offenderCount(day0 + 11 * 60, day0 + 2 * hour + 40 * 60), 3);
  EXPECT_EQ(offenderCount(day0 + 12 * 60, day0 + 2 * hour + 20 * 60), 1);
  // Listings and downloads find them alike, also without an end to the window.
  for (FrameSelection selection : {FrameSelection{.from = day0, .to = day0 + hour}, FrameSelection{.from = day0}}) {
    Result<std::vector<FrameSummary>> listed = store->frames(selection);
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(listed->size(), selection.to == INT64_MAX ? 4u : 3u);
    Result<std::vector<StoredFrame>> contents = store->frameContents(selection);
    ASSERT_TRUE(contents) << contents.error().message;
    EXPECT_EQ(contents->size(), listed->size());
  }
}

TEST_P(HistoryFixture, FramesExpireWhileTheHistoryAndWithheldCountsStay) {
  open();
  put(storm(macA, "RA", day0 + 10 * 60, 30), 7);
  put(storm(macB, "probe", day0 + 15 * 60, 4), 0, BatchKind::Unknown);
  const std::string partitions =
      "SELECT COUNT(*) FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid WHERE i.inhparent = 'frames'::regclass";
  // On PostgreSQL the frames of a day of receipt are one partition, and
  // retention drops it whole.
  if (database->postgres()) {
    EXPECT_EQ(database->count(partitions), 1);
  }
  Result<int64_t> pruned = store->prune(day0 + day);
  ASSERT_TRUE(pruned) << pruned.error().message;
  EXPECT_EQ(*pruned, 34);
  if (database->postgres()) {
    EXPECT_EQ(database->count(partitions), 0);
  }
  EXPECT_EQ(offenderCount(day0, day0 + day), 30);
  Result<int64_t> withheld = store->withheld(day0, day0 + day);
  ASSERT_TRUE(withheld) << withheld.error().message;
  EXPECT_EQ(*withheld, 7);
  Result<std::vector<HistoryPoint>> points = store->history({.from = day0, .to = day0 + day});
  ASSERT_TRUE(points) << points.error().message;
  std::map<std::pair<int64_t, std::string>, int64_t> byHour;
  for (const HistoryPoint& p : *points) byHour[{p.start - day0, p.kind}] += p.frames;
  EXPECT_EQ(byHour, (std::map<std::pair<int64_t, std::string>, int64_t>{{{0, "known-bad"}, 30}, {{0, "unknown"}, 4}}));

  // The history's own retention takes whole hours, and the incidents
  // resolved before them.
  ASSERT_TRUE(store->resolveQuietIncidents(day0 + 2 * day));
  Result<int64_t> hours = store->pruneHistory(day0 + 30 * day);
  ASSERT_TRUE(hours) << hours.error().message;
  EXPECT_EQ(*hours, 2);
  EXPECT_EQ(offenderCount(day0, day0 + day), 0);
  EXPECT_EQ(incidents().size(), 0u);
  EXPECT_EQ(*store->withheld(day0, day0 + day), 0);
}

// A MAC's newest frames, which on PostgreSQL are read from the hour on that
// the history says holds enough of them: the same as from the whole window,
// however many are asked for, whatever the label, and after the oldest
// frames expired while their history stayed.
TEST_P(HistoryFixture, AMACsNewestFramesAreTheSameReadFromItsRecentHours) {
  open();
  for (int64_t d = 0; d < 5; ++d) {
    std::vector<ReceivedFrame> frames = storm(macA, d % 2 ? "OSPF" : "STP", day0 + d * day + 7 * hour, 3);
    for (ReceivedFrame& f : storm(macB, "OSPF", day0 + d * day + 8 * hour, 2)) frames.push_back(std::move(f));
    for (ReceivedFrame& f : storm(macA, "OSPF", day0 + d * day + 9 * hour, 3)) frames.push_back(std::move(f));
    put(std::move(frames));
  }
  const auto ids = [this](std::optional<std::string> label, int64_t from, int64_t limit) {
    Result<std::vector<FrameSummary>> frames = store->frames({.sourceMAC = std::string(macA),
                                                              .label = std::move(label),
                                                              .from = from,
                                                              .to = day0 + 9 * day,
                                                              .limit = limit});
    EXPECT_TRUE(frames) << frames.error().message;
    std::vector<int64_t> out;
    for (const FrameSummary& f : frames.value_or(std::vector<FrameSummary>{})) out.push_back(f.id);
    return out;
  };
  for (std::optional<std::string> label : {std::optional<std::string>(), std::optional<std::string>("OSPF")}) {
    const std::vector<int64_t> all = ids(label, day0, 1000);
    ASSERT_EQ(all.size(), label ? 21u : 30u);
    for (int64_t limit : {1, 3, 4, 7, 29, 30, 31}) {
      SCOPED_TRACE(std::to_string(limit) + (label ? " OSPF" : ""));
      const size_t kept = std::min<size_t>(all.size(), static_cast<size_t>(limit));
      EXPECT_EQ(ids(label, day0, limit), std::vector<int64_t>(all.begin(), all.begin() + kept));
      // A window starting inside an hour the history counts whole.
      EXPECT_EQ(ids(label, day0 + 4 * day + 9 * hour + 59, limit),
                std::vector<int64_t>(all.begin(), all.begin() + std::min<size_t>(kept, 2)));
    }
  }
  ASSERT_TRUE(store->prune(day0 + 3 * day));
  EXPECT_EQ(ids(std::nullopt, day0, 20).size(), 12u);
}

// A history kept far too long (a year, after --keep-history-days was
// lowered) is pruned a day of hours at a time, oldest first, each step its
// own transaction, so the writer is never held for all of it.
TEST_P(HistoryFixture, HistoryIsPrunedADayOfHoursAtATimeOldestFirst) {
  open();
  for (int64_t d = 0; d < 5; ++d) put({frame(macA, "OSPF", day0 + d * day + hour)});
  const auto hoursLeft = [&] {
    Result<std::vector<HistoryPoint>> points = store->history({.from = day0, .to = day0 + 10 * day});
    EXPECT_TRUE(points) << points.error().message;
    std::vector<int64_t> starts;
    if (points)
      for (const HistoryPoint& p : *points) starts.push_back((p.start - day0) / day);
    return starts;
  };
  ASSERT_EQ(hoursLeft(), (std::vector<int64_t>{0, 1, 2, 3, 4}));

  std::vector<int64_t> deletedPerStep;
  for (int steps = 0; steps < 10; ++steps) {
    Result<PruneProgress> step = store->pruneHistoryStep(day0 + 30 * day);
    ASSERT_TRUE(step) << step.error().message;
    if (step->finished) break;
    deletedPerStep.push_back(step->deleted);
    if (deletedPerStep.size() == 1) {
      EXPECT_EQ(hoursLeft(), (std::vector<int64_t>{1, 2, 3, 4}));
    }
  }
  EXPECT_EQ(deletedPerStep, (std::vector<int64_t>{1, 1, 1, 1, 1}));
  EXPECT_TRUE(hoursLeft().empty());
}

// Resolved incidents go a bounded number a step too, with their days,
// events and MACs, oldest resolution first; an incident resolved within
// the history's days stays, and so do its hours.
TEST_P(HistoryFixture, ResolvedIncidentsArePrunedABoundedNumberAStep) {
  open();
  std::vector<ReceivedFrame> many;
  char mac[18];
  for (int i = 0; i < 600; ++i) {
    std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", i >> 8, i & 0xff);
    many.push_back(frame(mac, "OSPF", day0 + hour + i));
  }
  put(std::move(many));
  ASSERT_TRUE(store->resolveQuietIncidents(day0 + 2 * day));
  put({frame(macA, "OSPF", day0 + 40 * day)});
  ASSERT_TRUE(store->resolveQuietIncidents(day0 + 42 * day));
  ASSERT_EQ(database->count("SELECT COUNT(*) FROM incidents"), 601);

  Result<PruneProgress> first = store->pruneHistoryStep(day0 + 30 * day);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(first->finished);
  EXPECT_EQ(database->count("SELECT COUNT(*) FROM incidents"), 101);
  Result<int64_t> rest = store->pruneHistory(day0 + 30 * day);
  ASSERT_TRUE(rest) << rest.error().message;
  EXPECT_EQ(database->count("SELECT COUNT(*) FROM incidents"), 1);
  EXPECT_EQ(database->count("SELECT COUNT(*) FROM incident_macs"), 1);
  EXPECT_EQ(database->count("SELECT COUNT(*) FROM incident_days"), 1);
  EXPECT_EQ(offenderCount(day0, day0 + 30 * day), 0);
  EXPECT_EQ(offenderCount(day0 + 40 * day, day0 + 41 * day), 1);
}

// A database of the schema before the history, with frames in it, is
// upgraded and its history filled from those frames: the counts stay right
// once the frames expire.
TEST_P(HistoryFixture, AnUpgradedDatabaseHasItsHistoryFilledFromItsFrames) {
  const Dialect& dialect = database->postgres() ? postgresDialect : sqliteDialect;
  database->execute(sql::createMigrationTable);
  for (const Migration& migration : schemaMigrations()) {
    if (migration.version > 2) break;
    for (const std::string& statement : migration.statements) database->execute(inDialect(statement, dialect));
    database->execute("INSERT INTO schema_migrations (version, applied_at) VALUES (" +
                      std::to_string(migration.version) + ", 0)");
  }
  database->execute(
      "INSERT INTO batches (kind, sender, received_at, frame_count) VALUES ('known-bad', '192.0.2.7', 100, 3)");
  const std::string bytes = database->postgres() ? "'\\x0102'" : "x'0102'";
  for (auto [mac, label, captured] : {std::tuple{macA, "OSPF", day0 + 100}, std::tuple{macA, "OSPF", day0 + 200},
                                      std::tuple{macB, "STP", day0 + day + 5 * hour}}) {
    database->execute(
        "INSERT INTO frames (batch_id, kind, exchange_id, source_mac, label, frame, captured_at, captured_nanos,"
        " received_at, interface_addresses, sender) VALUES (1, 'known-bad', 3814, '" +
        std::string(mac) + "', '" + label + "', " + bytes + ", " + std::to_string(captured) +
        ", 0, 100, '', '192.0.2.7')");
  }
  open();
  EXPECT_EQ(store->schemaVersion(), schemaMigrations().back().version);
  EXPECT_EQ(database->count("SELECT COUNT(*) FROM hourly_history"), 2);
  EXPECT_EQ(database->count("SELECT COUNT(*) FROM daily_history"), 2);
  EXPECT_EQ(database->count("SELECT COUNT(*) FROM monthly_history"), 2);
  // The frames themselves came through with their ids, and new ones number on.
  EXPECT_EQ(database->count("SELECT SUM(id) FROM frames"), 1 + 2 + 3);
  put({frame(macA, "OSPF", day0 + 300)});
  EXPECT_EQ(database->count("SELECT MAX(id) FROM frames"), 4);
  ASSERT_TRUE(store->prune(1000));
  EXPECT_EQ(database->count("SELECT COUNT(*) FROM frames"), 1);
  ASSERT_TRUE(store->prune(day0 + 2 * day));
  EXPECT_EQ(database->count("SELECT COUNT(*) FROM frames"), 0);
  EXPECT_EQ(offenderCount(day0, day0 + 2 * day), 4);
  EXPECT_EQ(offenderCount(day0, day0 + day), 3);
}

// A batch from more MACs than one statement takes rows: its history and
// incidents are written in several statements, and all of them arrive.
TEST_P(HistoryFixture, ABatchOfManyMACsIsRecordedWhole) {
  open();
  std::vector<ReceivedFrame> frames;
  for (int i = 0; i < 1500; ++i) {
    char mac[18];
    std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", i / 256, i % 256);
    frames.push_back(frame(mac, "RA", day0 + i));
  }
  put(frames);
  put({frame("02:00:00:00:00:07", "RA", day0 + 3000)});
  EXPECT_EQ(database->count("SELECT COUNT(*) FROM hourly_history"), 1500);
  EXPECT_EQ(database->count("SELECT SUM(frames) FROM daily_history"), 1501);
  EXPECT_EQ(incidents({.limit = 10000}).size(), 1500u);
  EXPECT_EQ(incidents({.sourceMAC = std::string("02:00:00:00:00:07")})[0].frames, 2);
}

// One batch that continues an incident, reopens another and opens two: each
// incident gets its own frames, MACs and events, whatever order they went
// in together.
TEST_P(HistoryFixture, ABatchOpensReopensAndContinuesIncidentsEachWithItsOwnMACsAndEvents) {
  open();
  constexpr const char* macC = "00:11:22:33:44:77";
  put(storm(macB, "RA", day0, 3));
  // A day later B has gone quiet and resolves as A opens.
  const int64_t aOpened = day0 + day + hour;
  put({frame(macA, "RA", aOpened)});
  const int64_t t = aOpened + hour;
  put({frame(macA, "RA", t), frame(macB, "RA", t), frame(macB, "RA", t + 1), frame(macC, "OSPF", t),
       frame(macA, "OSPF", t + 2)});

  std::map<std::string, Incident> bySubject;
  for (const Incident& incident : incidents()) bySubject[incident.subject + " " + incident.label] = incident;
  ASSERT_EQ(bySubject.size(), 4u);
  struct Expected {
    std::string key;
    int64_t frames;
    int64_t reopens;
    std::vector<std::string> events;
  };
  const Expected expected[] = {
      {std::string(macA) + " RA", 2, 0, {"opened@" + at(aOpened)}},
      {std::string(macB) + " RA",
       5,
       1,
       {"opened@" + at(day0), "resolved@" + at(day0 + 120 + day), "reopened@" + at(t)}},
      {std::string(macC) + " OSPF", 1, 0, {"opened@" + at(t)}},
      {std::string(macA) + " OSPF", 1, 0, {"opened@" + at(t + 2)}},
  };
  for (const Expected& want : expected) {
    SCOPED_TRACE(want.key);
    ASSERT_TRUE(bySubject.count(want.key));
    const Incident& incident = bySubject[want.key];
    EXPECT_EQ(incident.state, IncidentState::Open);
    EXPECT_EQ(incident.frames, want.frames);
    EXPECT_EQ(incident.reopenCount, want.reopens);
    EXPECT_EQ(events(incident.id), want.events);
    EXPECT_EQ(detail(incident.id).sourceMACs, std::vector<std::string>{want.key.substr(0, 17)});
  }
}

TEST(IncidentDecision, FollowsTheQuietAndReopenPeriods) {
  const IncidentPolicy policy{100, 1000};
  const LatestIncident open{1, IncidentState::Open, 5000, std::nullopt};
  const LatestIncident resolved{1, IncidentState::Resolved, 5000, 5100};
  using Then = IncidentDecision::Then;
  struct Case {
    std::optional<LatestIncident> latest;
    int64_t firstSeen;
    std::optional<int64_t> resolveAt;
    Then then;
  };
  const Case cases[] = {
      {std::nullopt, 5000, std::nullopt, Then::OpenNew},
      {open, 5099, std::nullopt, Then::Continue},
      {open, 4000, std::nullopt, Then::Continue},  // posted late
      {open, 5100, 5100, Then::Reopen},            // quiet exactly as long as the quiet period
      {open, 6100, 5100, Then::Reopen},
      {open, 6101, 5100, Then::OpenNew},
      {resolved, 6100, std::nullopt, Then::Reopen},
      {resolved, 6101, std::nullopt, Then::OpenNew},
      {resolved, 5050, std::nullopt, Then::Reopen},  // captured before it resolved
  };
  for (const Case& c : cases) {
    IncidentDecision decision = decideIncident(c.latest, c.firstSeen, policy);
    EXPECT_EQ(decision.resolveAt, c.resolveAt) << c.firstSeen;
    EXPECT_EQ(decision.then, c.then) << c.firstSeen;
  }
}

TEST(HistoryHours, StartAtTheUTCHourAndDayAlsoBefore1970) {
  EXPECT_EQ(hourStart(day0 + 3599), day0);
  EXPECT_EQ(hourStart(-1), -3600);
  EXPECT_EQ(dayStart(day0 + day - 1), day0);
  EXPECT_EQ(dayStart(-1), -day);
  // Months: their lengths, leap years and the turn of a year.
  const std::tuple<int64_t, int64_t, int64_t> months[] = {
      {day0, day0, day0 + 31 * day},                            // 2026-01-01
      {day0 + 31 * day + 5, day0 + 31 * day, day0 + 59 * day},  // February 2026: 28 days
      {day0 - 1, day0 - 31 * day, day0},                        // 2025-12-31T23:59:59
      {951782400 + 100, 949363200, 951868800},                  // 2000-02-29: the leap day of a 400th year
      {-1, -31 * day, 0},                                       // 1969-12-31
  };
  for (auto [t, start, next] : months) {
    EXPECT_EQ(monthStart(t), start) << t;
    EXPECT_EQ(nextMonthStart(t), next) << t;
  }
}

// Withheld counts near the largest integer saturate every sum instead of
// overflowing it: the hour's history, the window's sum and the totals.
TEST_P(HistoryFixture, WithheldSumsSaturateInsteadOfOverflowing) {
  open();
  constexpr int64_t most = std::numeric_limits<int64_t>::max();
  put(storm(macA, "RA", day0 + 60, 1), most);
  put(storm(macA, "RA", day0 + 120, 1), most);
  put(storm(macA, "RA", day0 + 180, 1), 1'000'001);
  Result<int64_t> window = store->withheld(day0, day0 + 86400);
  ASSERT_TRUE(window) << window.error().message;
  EXPECT_EQ(*window, most);
  Result<StoreTotals> totals = store->totals();
  ASSERT_TRUE(totals) << totals.error().message;
  EXPECT_EQ(totals->withheld, most);
  Result<int64_t> received = store->withheldRecords(day0, day0 + 86400);
  ASSERT_TRUE(received) << received.error().message;
  EXPECT_EQ(*received, most);
  // A sum that fits stays exact, millions and the rest together.
  const int64_t day1 = day0 + 86400;
  put(storm(macA, "RA", day1 + 60, 1), 2'500'001);
  put(storm(macA, "RA", day1 + 120, 1), 1'999'999);
  EXPECT_EQ(*store->withheld(day1, day1 + 86400), 4'500'000);
  EXPECT_EQ(*store->withheldRecords(day1, day1 + 86400), 4'500'000);
}

}  // namespace
}  // namespace ixsentry::receiver
