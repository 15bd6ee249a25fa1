// The store, in SQLite and in PostgreSQL: schema versions, one transaction per batch, retention and
// the read side that the API and the web view use.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "receiver/receiver_test_support.h"
#include "receiver/store/connection_pool.h"
#include "receiver/store/retention.h"
#include "receiver/store/schema.h"
#include "receiver/store/store.h"

namespace ixsentry::receiver {
namespace {

using testing::countRows;
using testing::frameFrom;
using testing::TempDir;

ReceivedFrame frame(int64_t exchange, const std::string& mac, const std::string& label, int64_t captured) {
  ReceivedFrame f;
  f.exchangeId = exchange;
  f.sourceMAC = mac;
  f.label = label;
  f.frame = frameFrom(mac);
  f.captured = CaptureTime{captured, 5000, 0};
  f.interfaceAddresses = {"206.223.115.10/24", "2001:db8::10/64"};
  return f;
}

ReceivedBatch batch(int64_t receivedAt, std::vector<ReceivedFrame> frames, BatchKind kind = BatchKind::KnownBad) {
  ReceivedBatch stored;
  stored.kind = kind;
  stored.sender = "192.0.2.7";
  stored.receivedAt = receivedAt;
  stored.frames = std::move(frames);
  return stored;
}

// The same tests run against SQLite in a fresh directory and, when
// IXSENTRY_TEST_POSTGRESQL_URL names a database in which the tests may create
// and drop schemas, against a real PostgreSQL server.
class StoreFixture : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    database = std::make_unique<testing::TestDatabase>(GetParam());
    if (!database->skipReason().empty()) GTEST_SKIP() << database->skipReason();
    path = database->location();
    open();
  }
  void TearDown() override { store.reset(); }
  void open() {
    Result<std::unique_ptr<Store>> opened = openStore(path);
    ASSERT_TRUE(opened) << opened.error().message;
    store = std::move(*opened);
    Result<void> migrated = store->migrate();
    ASSERT_TRUE(migrated) << migrated.error().message;
  }
  bool postgres() const { return database->postgres(); }
  void execute(const std::string& statement) { database->execute(statement); }
  int64_t count(const std::string& query) { return database->count(query); }
  void refuseLabel(const std::string& label) { database->refuseFrames(label); }
  void put(const ReceivedBatch& b) {
    Result<StoreOutcome> stored = store->storeBatch(b);
    ASSERT_TRUE(stored) << stored.error().message;
  }

  std::unique_ptr<testing::TestDatabase> database;
  std::string path;
  std::unique_ptr<Store> store;
};

INSTANTIATE_TEST_SUITE_P(Backends, StoreFixture, ::testing::ValuesIn(testing::kBackends),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST_P(StoreFixture, SchemaIsVersionedInWALModeAndMigratingAgainKeepsTheData) {
  const int64_t newest = schemaMigrations().back().version;
  EXPECT_EQ(store->schemaVersion(), newest);
  put(batch(100, {frame(3814, "00:11:22:33:44:55", "OSPF", 90)}));
  store.reset();
  open();
  EXPECT_EQ(store->schemaVersion(), newest);
  EXPECT_EQ(count("SELECT COUNT(*) FROM schema_migrations"), static_cast<int64_t>(schemaMigrations().size()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM frames"), 1);
  if (!postgres()) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_journal_mode() WHERE journal_mode = 'wal'"), 1);
  }
}

// Text and bytes that a bulk load could mangle (escapes, separators, NUL
// and every other byte value) come back exactly as they went in.
// A database made by the first released schema, holding data, is brought up
// to the newest version with its data kept and readable.
TEST_P(StoreFixture, ADatabaseOfTheFirstSchemaIsUpgradedWithItsData) {
  store.reset();
  database = std::make_unique<testing::TestDatabase>(GetParam());
  path = database->location();
  const Dialect& dialect = postgres() ? postgresDialect : sqliteDialect;
  execute(sql::createMigrationTable);
  for (const std::string& statement : schemaMigrations().front().statements) execute(inDialect(statement, dialect));
  execute("INSERT INTO schema_migrations (version, applied_at) VALUES (1, 0)");
  execute("INSERT INTO batches (kind, sender, received_at, frame_count) VALUES ('known-bad', '192.0.2.7', 100, 1)");
  execute(
      "INSERT INTO frames (batch_id, kind, exchange_id, source_mac, label, frame, captured_at, captured_nanos,"
      " received_at, interface_addresses, sender) VALUES (1, 'known-bad', 3814, '00:11:22:33:44:55', 'OSPF', " +
      std::string(postgres() ? "'\\x0102'" : "x'0102'") + ", 90, 0, 100, '', '192.0.2.7')");

  open();
  EXPECT_EQ(store->schemaVersion(), schemaMigrations().back().version);
  auto offenders = store->offenders(3814, 0, 1000);
  ASSERT_TRUE(offenders) << offenders.error().message;
  ASSERT_EQ(offenders->size(), 1u);
  EXPECT_EQ(offenders->front().sourceMAC, "00:11:22:33:44:55");
  put(batch(200, {frame(3814, "00:11:22:33:44:55", "STP", 95)}));
  offenders = store->offenders(std::nullopt, 0, 1000);
  ASSERT_TRUE(offenders) << offenders.error().message;
  ASSERT_EQ(offenders->size(), 1u);
  EXPECT_EQ(offenders->front().count, 2);
  auto first = store->frame(1);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->frame, (std::vector<uint8_t>{1, 2}));
}

// A database left at any older version, holding frames stored under the
// first, is brought up to the newest one with its frames kept.
TEST_P(StoreFixture, ADatabaseOfEveryOlderSchemaIsUpgraded) {
  const std::vector<Migration>& migrations = schemaMigrations();
  for (size_t at = 1; at < migrations.size(); ++at) {
    SCOPED_TRACE("from version " + std::to_string(migrations[at - 1].version));
    store.reset();
    database = std::make_unique<testing::TestDatabase>(GetParam());
    path = database->location();
    const Dialect& dialect = postgres() ? postgresDialect : sqliteDialect;
    execute(sql::createMigrationTable);
    for (size_t applied = 0; applied < at; ++applied) {
      for (const std::string& statement : migrations[applied].statements) {
        if (std::string text = inDialect(statement, dialect); !text.empty()) execute(text);
      }
      execute("INSERT INTO schema_migrations (version, applied_at) VALUES (" +
              std::to_string(migrations[applied].version) + ", 0)");
      if (applied > 0) continue;
      execute("INSERT INTO batches (kind, sender, received_at, frame_count) VALUES ('known-bad', '192.0.2.7', 100, 1)");
      execute(
          "INSERT INTO frames (batch_id, kind, exchange_id, source_mac, label, frame, captured_at, captured_nanos,"
          " received_at, interface_addresses, sender) VALUES (1, 'known-bad', 3814, '00:11:22:33:44:55', 'OSPF', " +
          std::string(postgres() ? "'\\x0102'" : "x'0102'") + ", 90, 0, 100, '', '192.0.2.7')");
    }

    open();
    EXPECT_EQ(store->schemaVersion(), migrations.back().version);
    EXPECT_EQ(count("SELECT COUNT(*) FROM schema_migrations"), static_cast<int64_t>(migrations.size()));
    put(batch(200, {frame(3814, "00:11:22:33:44:55", "STP", 95)}));
    auto offenders = store->offenders(std::nullopt, 0, 1000);
    ASSERT_TRUE(offenders) << offenders.error().message;
    ASSERT_EQ(offenders->size(), 1u);
    EXPECT_EQ(offenders->front().count, 2);
    auto first = store->frame(1);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(*first);
    EXPECT_EQ((*first)->frame, (std::vector<uint8_t>{1, 2}));
  }
}

TEST_P(StoreFixture, StoresEveryFieldOfEveryFrame) {
  ReceivedFrame f = frame(3814, "00:11:22:33:44:55", "OSPF\\N\t\"x\"\n\\", 1614600005);
  std::vector<uint8_t> everyByte;
  for (int byte = 0; byte < 256; ++byte) everyByte.push_back(static_cast<uint8_t>(byte));
  f.frame = everyByte;
  f.interfaceAddresses = {"206.223.115.10/24", "2001:db8::10/64", "fe80::1%eth0\t\\"};
  ReceivedFrame bare = frame(3814, "00:11:22:33:44:56", "STP", 1614600004);
  bare.interfaceAddresses = {};
  put(batch(1614600065, {f, bare}));
  auto listed = store->frames(FrameSelection{});
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 2u);
  Result<std::optional<StoredFrame>> found = store->frame(listed->front().id);
  ASSERT_TRUE(found) << found.error().message;
  std::optional<StoredFrame>& stored = *found;
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->summary.kind, BatchKind::KnownBad);
  EXPECT_EQ(stored->summary.exchangeId, 3814);
  EXPECT_EQ(stored->summary.sourceMAC, f.sourceMAC);
  EXPECT_EQ(stored->summary.label, f.label);
  EXPECT_EQ(stored->summary.captured, f.captured);
  EXPECT_EQ(stored->summary.receivedAt, 1614600065);
  EXPECT_EQ(stored->summary.sender, "192.0.2.7");
  EXPECT_EQ(stored->summary.length, static_cast<int64_t>(f.frame.size()));
  EXPECT_EQ(stored->frame, f.frame);
  EXPECT_EQ(stored->interfaceAddresses, f.interfaceAddresses);
  Result<std::optional<StoredFrame>> foundBare = store->frame(listed->back().id);
  ASSERT_TRUE(foundBare) << foundBare.error().message;
  std::optional<StoredFrame>& storedBare = *foundBare;
  ASSERT_TRUE(storedBare);
  EXPECT_EQ(storedBare->frame, bare.frame);
  EXPECT_TRUE(storedBare->interfaceAddresses.empty());

  Result<std::optional<StoredFrame>> missing = store->frame(stored->summary.id + 2);
  ASSERT_TRUE(missing) << "a missing frame is not an error: " << missing.error().message;
  EXPECT_FALSE(*missing);
}

TEST_P(StoreFixture, ABatchThatFailsHalfWayLeavesNothingBehind) {
  put(batch(100, {frame(1, "00:11:22:33:44:55", "OSPF", 90)}));
  refuseLabel("STP");

  ReceivedBatch failing =
      batch(200, {frame(1, "00:11:22:33:44:56", "OSPF", 190), frame(1, "00:11:22:33:44:57", "STP", 190)});
  failing.bodyDigest = "d1";
  Result<StoreOutcome> stored = store->storeBatch(failing);
  ASSERT_FALSE(stored);
  EXPECT_NE(stored.error().message.find("refused"), std::string::npos) << stored.error().message;
  EXPECT_EQ(count("SELECT COUNT(*) FROM frames"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM batches"), 1);
  // And the store goes on working afterwards.
  put(batch(300, {frame(1, "00:11:22:33:44:58", "OSPF", 290)}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM frames"), 2);
  // The failed batch's digest went with it: its retry is stored.
  execute("DROP TRIGGER refuse" + std::string(postgres() ? " ON frames" : ""));
  Result<StoreOutcome> retried = store->storeBatch(failing);
  ASSERT_TRUE(retried) << retried.error().message;
  EXPECT_EQ(*retried, StoreOutcome::Stored);
  EXPECT_EQ(count("SELECT COUNT(*) FROM frames"), 4);
}

// A write to the history or the incidents that fails, early in a batch's
// statements or among its last: the batch fails as a whole, and the store
// goes on storing the next.
TEST_P(StoreFixture, ABatchWhoseHistoryOrIncidentWriteFailsLeavesNothingBehind) {
  put(batch(100, {frame(1, "00:11:22:33:44:55", "OSPF", 90)}));
  int64_t at = 200, frames = 1;
  for (auto [table, next] : {std::pair{"daily_history", "00:11:22:33:44:57"}, {"incident_days", "00:11:22:33:44:58"}}) {
    SCOPED_TRACE(table);
    database->refuseFrames("", table);
    Result<StoreOutcome> stored = store->storeBatch(batch(at, {frame(1, "00:11:22:33:44:56", "OSPF", at - 10)}));
    ASSERT_FALSE(stored);
    EXPECT_NE(stored.error().message.find("refused"), std::string::npos) << stored.error().message;
    EXPECT_EQ(count("SELECT COUNT(*) FROM frames"), frames);
    EXPECT_EQ(count("SELECT COUNT(*) FROM batches"), frames);
    EXPECT_EQ(count("SELECT COUNT(*) FROM incidents"), frames);
    execute("DROP TRIGGER refuse" + (postgres() ? " ON " + std::string(table) : std::string()));
    put(batch(at + 50, {frame(1, next, "OSPF", at + 40)}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM frames"), ++frames);
    at += 100;
  }
}

// A batch stored a chunk at a time leaves what the same batch stored whole
// leaves: frames, the batch's count, history and incidents, with keys met
// in several chunks summed up. A chunk that fails takes the chunks before
// it with it; a body stored before is not read at all.
TEST_P(StoreFixture, ABatchStoredInChunksIsStoredAsItWouldBeWhole) {
  std::vector<ReceivedFrame> frames = {
      frame(3814, "00:00:00:00:00:0a", "OSPF", 1614600000), frame(3814, "00:00:00:00:00:0b", "OSPF", 1614600010),
      frame(3814, "00:00:00:00:00:0a", "OSPF", 1614603700), frame(3814, "00:00:00:00:00:0a", "STP", 1614603710),
      frame(3814, "00:00:00:00:00:0b", "OSPF", 1614600020), frame(3814, "00:00:00:00:00:0a", "OSPF", 1614600030),
      frame(0, "00:00:00:00:00:0c", "OSPF", 1614600040)};
  // The member of a MAC is looked up once for the whole batch.
  for (ReceivedFrame& f : frames) {
    if (f.sourceMAC != "00:00:00:00:00:0a") continue;
    f.memberAsn = 64500;
    f.memberName = "A Member";
  }
  ReceivedBatch whole = batch(1614603800, frames);
  whole.bodyDigest = "whole";
  ReceivedBatch header = batch(1614603800, {});
  header.bodyDigest = "chunked";
  const auto inChunks = [&frames](const BatchWriter::FrameSink& sink) -> Result<void> {
    for (size_t first = 0; first < frames.size(); first += 3) {
      const size_t count = std::min<size_t>(3, frames.size() - first);
      if (Result<void> sunk = sink(std::span<const ReceivedFrame>(frames).subspan(first, count)); !sunk) return sunk;
    }
    return {};
  };

  testing::TestDatabase wholeDatabase(GetParam());
  Result<std::unique_ptr<Store>> wholeStore = openStore(wholeDatabase.location());
  ASSERT_TRUE(wholeStore) << wholeStore.error().message;
  ASSERT_TRUE((*wholeStore)->migrate());
  ASSERT_TRUE((*wholeStore)->storeBatch(whole));

  // A producer that fails after its first chunk leaves nothing behind.
  Result<StoreOutcome> failed = store->storeBatchInChunks(header, [&frames](const BatchWriter::FrameSink& sink) {
    if (Result<void> sunk = sink(std::span<const ReceivedFrame>(frames).first(3)); !sunk) return sunk;
    return Result<void>(fail("the body was refused at record 4"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "the body was refused at record 4");
  EXPECT_EQ(count("SELECT COUNT(*) FROM frames"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM batches"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM hourly_history"), 0);

  Result<StoreOutcome> stored = store->storeBatchInChunks(header, inChunks);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(*stored, StoreOutcome::Stored);
  for (const char* query : {
           "SELECT COUNT(*) FROM frames",
           "SELECT SUM(captured_at + exchange_id) FROM frames",
           "SELECT SUM(frame_count) FROM batches",
           "SELECT COUNT(*) FROM hourly_history",
           "SELECT SUM(frames * 7 + first_seen + last_seen + COALESCE(member_asn, 0)) FROM hourly_history",
           "SELECT COUNT(*) FROM hourly_history WHERE member_name = 'A Member'",
           "SELECT SUM(frames * 7 + first_seen + last_seen) FROM daily_history",
           "SELECT SUM(frames * 7 + first_seen + last_seen) FROM monthly_history",
           "SELECT COUNT(*) FROM incidents",
           "SELECT SUM(frames * 7 + opened_at + last_seen + COALESCE(member_asn, 0)) FROM incidents",
           "SELECT SUM(frames + day) FROM incident_days",
           "SELECT COUNT(*) FROM incident_macs",
       }) {
    EXPECT_EQ(count(query), wholeDatabase.count(query)) << query;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM frames"), 7);

  bool read = false;
  Result<StoreOutcome> again = store->storeBatchInChunks(header, [&read](const BatchWriter::FrameSink&) {
    read = true;
    return Result<void>();
  });
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, StoreOutcome::AlreadyStored);
  EXPECT_FALSE(read) << "a body stored before is not read again";
}

// Digests outlive frames kept for fewer days than a daemon may retry.
TEST_P(StoreFixture, BodyDigestsAreKeptAWeekWhateverTheFramesRetention) {
  const int64_t day = 86400;
  const int64_t now = 100 * day;
  ReceivedBatch older = batch(now - 8 * day, {frame(1, "00:00:00:00:00:01", "OSPF", 0)});
  older.bodyDigest = "aa";
  ReceivedBatch recent = batch(now - 2 * day, {frame(1, "00:00:00:00:00:02", "OSPF", 0)});
  recent.bodyDigest = "bb";
  put(older);
  put(recent);
  {
    RetentionPruner pruner(*store, 1, std::chrono::hours(1), [&] { return now; });
    ASSERT_TRUE(pruner.pruneOnce());
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM frames"), 0) << "both past the one day of retention";
  Result<StoreOutcome> again = store->storeBatch(recent);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, StoreOutcome::AlreadyStored) << "its digest is kept";
  again = store->storeBatch(older);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, StoreOutcome::Stored) << "older than a week: forgotten";
}

TEST_P(StoreFixture, OffendersAreGroupedPerExchangeAndMACWithinTheWindow) {
  put(batch(1000, {frame(20, "00:00:00:00:00:02", "OSPF", 500), frame(10, "00:00:00:00:00:01", "STP", 400),
                   frame(10, "00:00:00:00:00:01", "OSPF", 450), frame(10, "00:00:00:00:00:01", "OSPF", 300),
                   frame(10, "00:00:00:00:00:01", "CDP", 999),      // after the window
                   frame(10, "00:00:00:00:00:03", "LLDP", 299)}));  // before it
  put(batch(1000, {frame(10, "00:00:00:00:00:09", "unknown", 400)}, BatchKind::Unknown));
  auto offenders = store->offenders(std::nullopt, 300, 999);
  ASSERT_TRUE(offenders) << offenders.error().message;
  ASSERT_EQ(offenders->size(), 2u);
  const Offender& first = (*offenders)[0];
  EXPECT_EQ(first.exchangeId, 10);
  EXPECT_EQ(first.sourceMAC, "00:00:00:00:00:01");
  EXPECT_EQ(first.count, 3);
  EXPECT_EQ(first.firstSeen, 300);
  EXPECT_EQ(first.lastSeen, 450);
  ASSERT_EQ(first.labels.size(), 2u);
  EXPECT_EQ(first.labels[0].label, "OSPF");
  EXPECT_EQ(first.labels[0].count, 2);
  EXPECT_EQ(first.labels[1].label, "STP");
  EXPECT_EQ((*offenders)[1].exchangeId, 20);

  auto one = store->offenders(20, 0, 10000);
  ASSERT_TRUE(one) << one.error().message;
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().sourceMAC, "00:00:00:00:00:02");
}

TEST_P(StoreFixture, SelectionsFilterByKindExchangeMACTimeAndLimit) {
  put(batch(1000, {frame(10, "00:00:00:00:00:01", "OSPF", 100), frame(10, "00:00:00:00:00:01", "STP", 200),
                   frame(11, "00:00:00:00:00:01", "OSPF", 300), frame(10, "00:00:00:00:00:02", "OSPF", 400)}));
  put(batch(1000, {frame(10, "00:00:00:00:00:01", "unknown", 500)}, BatchKind::Unknown));
  auto labelsOf = [&](FrameSelection selection) {
    std::string labels;
    auto frames = store->frames(selection);
    if (!frames) {
      ADD_FAILURE() << frames.error().message;
      return labels;
    }
    for (const FrameSummary& f : *frames) labels += f.label + "@" + std::to_string(f.captured.unixSeconds) + " ";
    return labels;
  };
  auto select = [](auto&& adjust) {
    FrameSelection selection;
    adjust(selection);
    return selection;
  };
  EXPECT_EQ(labelsOf({}), "unknown@500 OSPF@400 OSPF@300 STP@200 OSPF@100 ");  // newest first
  EXPECT_EQ(labelsOf(select([](FrameSelection& s) { s.kind = BatchKind::Unknown; })), "unknown@500 ");
  EXPECT_EQ(labelsOf(select([](FrameSelection& s) {
              s.kind = BatchKind::KnownBad;
              s.exchangeId = 10;
              s.sourceMAC = "00:00:00:00:00:01";
            })),
            "STP@200 OSPF@100 ");
  EXPECT_EQ(labelsOf(select([](FrameSelection& s) {
              s.from = 200;
              s.to = 400;
            })),
            "OSPF@300 STP@200 ");
  EXPECT_EQ(labelsOf(select([](FrameSelection& s) { s.limit = 2; })), "unknown@500 OSPF@400 ");

  auto contents = store->frameContents(select([](FrameSelection& s) { s.sourceMAC = "00:00:00:00:00:02"; }));
  ASSERT_TRUE(contents) << contents.error().message;
  ASSERT_EQ(contents->size(), 1u);
  EXPECT_EQ(contents->front().frame, frameFrom("00:00:00:00:00:02"));
}

TEST_P(StoreFixture, RetentionDeletesWhatWasReceivedBeforeTheCutOff) {
  const int64_t day = 86400;
  const int64_t now = 100 * day;
  put(batch(now - 31 * day, {frame(1, "00:00:00:00:00:01", "OSPF", 0), frame(1, "00:00:00:00:00:01", "STP", 0)}));
  put(batch(now - 29 * day, {frame(1, "00:00:00:00:00:02", "OSPF", 0)}));
  {
    RetentionPruner pruner(*store, 30, std::chrono::hours(1), [&] { return now; });
    // The pruner's own first pass may already have run; a second one finds
    // nothing left to delete.
    Result<int64_t> pruned = pruner.pruneOnce();
    ASSERT_TRUE(pruned) << pruned.error().message;
    EXPECT_GE(*pruned, 0);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM frames"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM frames WHERE source_mac = '00:00:00:00:00:02'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM batches"), 1);

  Result<int64_t> pruned = store->prune(now);
  ASSERT_TRUE(pruned) << pruned.error().message;
  EXPECT_EQ(*pruned, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM batches"), 0);
}

// Months of frames go in bounded steps, each a transaction of its own; the
// steps end where one pass would, whole days and part of a day alike.
TEST_P(StoreFixture, RetentionInStepsLeavesWhatOnePassWould) {
  const int64_t day = 86400;
  const int64_t now = 100 * day + day / 2;
  const int64_t cutOff = now - 30 * day;
  std::vector<ReceivedFrame> many;
  for (int i = 0; i < 6000; ++i) many.push_back(frame(1, "00:00:00:00:00:01", "OSPF", i));
  // Two days wholly before the cut-off, and a batch early on its own day.
  for (int64_t at : {cutOff - 10 * day, cutOff - 5 * day, cutOff - 100}) put(batch(at, many));
  put(batch(cutOff + 100, {frame(1, "00:00:00:00:00:02", "OSPF", 0)}));

  int steps = 0;
  int64_t deleted = 0;
  for (bool finished = false; !finished; ++steps) {
    ASSERT_LT(steps, 100) << "pruning never finishes";
    Result<PruneProgress> step = store->pruneStep(cutOff);
    ASSERT_TRUE(step) << step.error().message;
    deleted += step->deleted;
    finished = step->finished;
  }
  EXPECT_EQ(deleted, 18000);
  // SQLite deletes row by row, a few thousand a step; PostgreSQL drops a
  // whole day's partition in one.
  if (!postgres()) {
    EXPECT_GE(steps, 4);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM frames"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM frames WHERE source_mac = '00:00:00:00:00:02'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM batches"), 1);

  Result<PruneProgress> again = store->pruneStep(cutOff);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->deleted, 0);
  EXPECT_TRUE(again->finished);
}

// The web view's reads run on several connections at once while batches
// are stored: none fails, and each sees whole batches.
TEST_P(StoreFixture, ReadsRunSideBySideWhileBatchesAreStored) {
  constexpr int batches = 20, framesPerBatch = 10;
  std::atomic<bool> writing = true;
  std::thread writer([&] {
    for (int i = 0; i < batches; ++i) {
      std::vector<ReceivedFrame> frames;
      for (int f = 0; f < framesPerBatch; ++f) frames.push_back(frame(1, "00:00:00:00:00:01", "OSPF", 1000 + i));
      put(batch(2000 + i, frames));
    }
    writing = false;
  });
  std::vector<std::thread> readers;
  std::atomic<int> failures = 0, torn = 0;
  for (int r = 0; r < 6; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < 40 || writing; ++i) {
        Result<StoreTotals> totals = store->totals();
        auto offenders = store->offenders(std::nullopt, 0, 10000);
        if (!totals || !offenders) {
          ++failures;
          continue;
        }
        if (totals->frames % framesPerBatch != 0) ++torn;
        if (!offenders->empty() && offenders->front().count % framesPerBatch != 0) ++torn;
      }
    });
  }
  writer.join();
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0);
  Result<StoreTotals> totals = store->totals();
  ASSERT_TRUE(totals) << totals.error().message;
  EXPECT_EQ(totals->frames, batches * framesPerBatch);
}

// A request holding one reading connection leaves the others to the next
// ones, and a connection given back is lent again before an unopened slot,
// so a light load keeps to the connections already open.
TEST(ConnectionPool, LendsEachSlotToOneHolderAndReusesTheLastReturned) {
  ConnectionPool<int> pool(3);
  int first = 1, second = 2;
  {
    ConnectionPool<int>::Lease a = pool.borrow();
    a.connection() = &first;
    ConnectionPool<int>::Lease b = pool.borrow();
    EXPECT_EQ(b.connection(), nullptr) << "a slot in use is not lent twice";
    b.connection() = &second;
  }
  {
    ConnectionPool<int>::Lease again = pool.borrow();
    EXPECT_EQ(again.connection(), &first);
  }
  int closed = 0;
  pool.closeAll([&closed](int*) { ++closed; });
  EXPECT_EQ(closed, 2) << "the slot never opened is not closed";
}

// The migrations are files of SQL; a statement's text is what runs (and,
// for SQLite's tables, what the database keeps), so reading one must give
// it exactly.
TEST(MigrationFiles, StatementsEndAtASemicolonEndingALineAndJoinTheirLinesWithOneBlank) {
  EXPECT_EQ(migrationStatements(""), std::vector<std::string>{});
  EXPECT_EQ(migrationStatements("-- only a comment; nothing to run\n\n"), std::vector<std::string>{});
  EXPECT_EQ(migrationStatements("-- The table; its comment.\n"
                                "CREATE TABLE t (\n"
                                "  a BIGINT,\r\n"
                                "\t b TEXT)  ;\n"
                                "\n"
                                "{{postgresql}}DO $$ BEGIN x; END $$;\n"
                                "SELECT 1;DROP TABLE t\n"
                                "  -- a comment within\n"
                                "  ;\n"
                                "SELECT 2"),
            (std::vector<std::string>{"CREATE TABLE t ( a BIGINT, b TEXT)  ", "{{postgresql}}DO $$ BEGIN x; END $$",
                                      "SELECT 1;DROP TABLE t ", "SELECT 2"}));
}

// A misspelt marker or dialect word would reach the database as it is.
TEST(MigrationFiles, EveryStatementIsWholeInBothDialects) {
  int64_t version = 0;
  for (const Migration& migration : schemaMigrations()) {
    // Ascending; a number may be left free for another line of development.
    EXPECT_GT(migration.version, version);
    version = migration.version;
    EXPECT_FALSE(migration.statements.empty()) << "version " << migration.version;
    for (const std::string& statement : migration.statements) {
      EXPECT_FALSE(statement.empty() || statement.ends_with(';')) << statement;
      for (const Dialect* dialect : {&sqliteDialect, &postgresDialect}) {
        EXPECT_EQ(inDialect(statement, *dialect).find("{{"), std::string::npos) << statement;
      }
    }
  }
}

TEST(OpenStore, PostgreSQLURLsNeverShowTheirPasswordInErrors) {
  Result<std::unique_ptr<Store>> store = openStore("postgresql://ixsentry:s3cret@127.0.0.1:1/strays?password=other");
  ASSERT_FALSE(store);
  const std::string& error = store.error().message;
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
  EXPECT_EQ(error.find("other"), std::string::npos) << error;
}

TEST(OpenStore, LoggedDatabaseNamesHoldNoPassword) {
  EXPECT_EQ(databaseDisplayName("postgresql://ixsentry:s3cret@db.example:5433/strays?sslmode=require&password=x"),
            "postgresql://ixsentry:xxxxx@db.example:5433/strays");
  EXPECT_EQ(databaseDisplayName("postgres://db.example/strays?password=x"), "postgres://db.example/strays");
  EXPECT_EQ(databaseDisplayName("/var/lib/ixsentry-receiver/receiver.db"), "/var/lib/ixsentry-receiver/receiver.db");
}

TEST(OpenStore, UnwritableSQLitePathIsAnError) {
  Result<std::unique_ptr<Store>> store = openStore("/nonexistent-dir/receiver.db");
  ASSERT_FALSE(store);
  EXPECT_FALSE(store.error().message.empty());
}

}  // namespace
}  // namespace ixsentry::receiver
