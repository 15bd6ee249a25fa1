// The receiver over HTTP, as the daemon and a browser meet it: a real client
// against the receiver on a loopback port, with the database read back
// directly. What depends on the store runs against SQLite and PostgreSQL.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include "exchanges/exchange_table.h"
#include "receiver/http/quiet_trim.h"
#include "receiver/ingest/batch_parser.h"
#include "receiver/members/member_directory.h"
#include "receiver/receiver_options.h"
#include "receiver/receiver_test_support.h"

namespace ixsentry::receiver {
namespace {

using testing::daemonJSON;
using testing::daemonPcap;
using testing::daemonRecord;
using testing::frameFrom;
using testing::RunningReceiver;

int64_t knownExchange() { return isIXPRange(*IPAddress::parse("206.223.115.10")); }

// Gives each test a database of its own on the backend named by the parameter. Tests pass
// database.get() to a RunningReceiver local to the test body, so the receiver is gone before the
// fixture frees the database it uses.
class OverBothBackends : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    database = std::make_unique<testing::TestDatabase>(GetParam());
    // A skip in SetUp also keeps the test body from running, so a test may use the database
    // without checking again that the backend is there.
    if (!database->skipReason().empty()) GTEST_SKIP() << database->skipReason();
  }
  std::unique_ptr<testing::TestDatabase> database;
};

// The backend's name becomes the end of each test's name. GoogleTest takes only letters, digits
// and underscores there, and the names must differ, which binds what kBackends may hold.
INSTANTIATE_TEST_SUITE_P(Backends, OverBothBackends, ::testing::ValuesIn(testing::kBackends),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST_P(OverBothBackends, DaemonBatchesAreStoredOnceWithSenderAndExchange) {
  RunningReceiver receiver({}, database.get());
  // The first record carries 120000 nanoseconds and the default interface address; the second is
  // given an empty address list. That difference is what the two exchange checks below rest on.
  const std::string json = daemonJSON({daemonRecord("OSPF", "00:11:22:33:44:55", 1614600005, 120000),
                                       daemonRecord("STP", "02:00:00:00:00:01", 1614600006, 0, {})});
  auto posted = receiver.postJSON(json);
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200) << posted->body;
  EXPECT_EQ(receiver.batches(), 1);
  EXPECT_EQ(receiver.frames(), 2);
  EXPECT_EQ(database->count("SELECT COUNT(*) FROM frames WHERE sender = '127.0.0.1' AND kind = 'known-bad'"), 2);
  EXPECT_EQ(database->count("SELECT exchange_id FROM frames WHERE label = 'OSPF'"), knownExchange());
  // Without an interface address there is no exchange to look up, and the frame is stored under
  // exchange 0 instead of being refused.
  EXPECT_EQ(database->count("SELECT exchange_id FROM frames WHERE label = 'STP'"), 0);
  EXPECT_EQ(database->count("SELECT captured_nanos FROM frames WHERE label = 'OSPF'"), 120000);

  auto unknown =
      receiver.postPcap(daemonPcap({{frameFrom("0a:0b:0c:0d:0e:0f"), 1234}, {frameFrom("0a:0b:0c:0d:0e:10"), 42}}));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 200) << unknown->body;
  EXPECT_EQ(receiver.batches(), 2);
  // Samples bring their exchange id in the upload itself. The sum, 1234 + 42 = 1276, checks both
  // rows in one query, since losing or mixing up either id changes it.
  EXPECT_EQ(database->count("SELECT SUM(exchange_id) FROM frames WHERE kind = 'unknown'"), 1234 + 42);
  EXPECT_EQ(receiver.server->metrics().batches(BatchKind::KnownBad), 1);
  EXPECT_EQ(receiver.server->metrics().records(BatchKind::Unknown), 2);
}

// A daemon posts the same bytes again when it missed the answer, perhaps
// while the first post is still being stored, perhaps to a second receiver
// on the same database: the batch is stored once and every post gets 200.
TEST_P(OverBothBackends, ABodyPostedAgainIsStoredOnceEvenWhenThePostsMeet) {
  // Two servers share one database. The second has never seen the body the first stored, so its
  // "already stored" answer can only come from the database, not from memory of earlier posts.
  RunningReceiver first({}, database.get());
  RunningReceiver second({}, database.get());
  const std::string json = daemonJSON({daemonRecord("OSPF", "00:11:22:33:44:55", 1614600005),
                                       daemonRecord("STP", "02:00:00:00:00:01", 1614600006, 0, {})});
  auto posted = first.postJSON(json);
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->body, "stored 2 records\n");
  auto again = second.postJSON(json);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, "already stored 2 records\n");
  EXPECT_EQ(second.server->metrics().duplicates(), 1);

  std::vector<std::string> bodies;
  // Three bodies that differ only in their capture second, and also differ from the one posted
  // above, so each counts as a new batch exactly once.
  for (int i = 0; i < 3; ++i) bodies.push_back(daemonJSON({daemonRecord("OSPF", "00:11:22:33:44:55", 1614700000 + i)}));
  std::vector<std::thread> posters;
  std::atomic<int> answered200{0};
  // Eight threads post the same three bodies in the same order, odd ones to the first receiver and
  // even ones to the second, so equal bodies are likely to be in storage at the same moment on
  // both servers.
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes it while threads start. The
    // rest is captured by reference and outlives the threads, which are joined below.
    posters.emplace_back([&, t] {
      httplib::Client client("127.0.0.1", (t % 2 ? first : second).port);
      for (const std::string& body : bodies) {
        auto result = client.Post("/strayframes", body, "application/json");
        if (result && result->status == 200) ++answered200;
      }
    });
  }
  for (std::thread& poster : posters) poster.join();
  EXPECT_EQ(answered200, 8 * 3);
  // All 24 posts were answered 200, yet only three batches of one frame each were added: 1 + 3
  // batches and 2 + 3 frames, counting the first body with its two records.
  EXPECT_EQ(first.batches(), 1 + 3);
  EXPECT_EQ(first.frames(), 2 + 3);
}

TEST_P(OverBothBackends, InvalidBatchesGet400WithOneLineAndStoreNothing) {
  RunningReceiver receiver({}, database.get());
  const std::string good = daemonJSON({daemonRecord("OSPF", "00:11:22:33:44:55", 1614600005)});
  const std::string goodPcap = daemonPcap({{frameFrom("0a:0b:0c:0d:0e:0f"), 1234}});
  std::string badLast = daemonJSON(
      {daemonRecord("OSPF", "00:11:22:33:44:55", 1614600005), daemonRecord("STP", "00:11:22:33:44:56", 1614600005)});
  // Changes only the last record's SourceMAC member: rfind finds its last occurrence, and 31 is
  // the length of the quoted name, the colon and the quoted address (11 + 1 + 19). The new address
  // is well formed, so the record is invalid only because it no longer agrees with its frame, and
  // the record before it stays valid.
  badLast.replace(badLast.rfind("\"SourceMAC\":\"00:11:22:33:44:56\""), 31, "\"SourceMAC\":\"00:11:22:33:44:57\"");
  struct Case {
    const char* what;
    const char* path;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"truncated JSON", "/strayframes", good.substr(0, good.size() / 2)},
           {"wrong-typed member", "/strayframes", "[{\"SourceMAC\":5}]"},
           {"last of two records invalid", "/strayframes", badLast},
           {"pcap to the JSON endpoint", "/strayframes", goodPcap},
           {"JSON to the pcap endpoint", "/strayframes-unknown", good},
           {"truncated pcap", "/strayframes-unknown", goodPcap.substr(0, goodPcap.size() - 3)},
       }) {
    auto posted = receiver.client->Post(c.path, c.body, "application/octet-stream");
    ASSERT_TRUE(posted) << c.what;
    EXPECT_EQ(posted->status, 400) << c.what;
    // This has to come before the newline check: for an empty body, size() - 1 wraps around to
    // npos, which is also what find returns, and the next line would pass.
    ASSERT_FALSE(posted->body.empty()) << c.what;
    // The first newline is also the last character, so the answer is exactly one finished line; a
    // body without a newline fails too.
    EXPECT_EQ(posted->body.find('\n'), posted->body.size() - 1) << c.what << ": " << posted->body;
  }
  EXPECT_EQ(receiver.batches(), 0);
  EXPECT_EQ(receiver.frames(), 0);
  const Metrics& metrics = receiver.server->metrics();
  // The six refusals are summed over three reasons, so the test does not fix which reason a given
  // body is counted under, only that each is counted once among them.
  EXPECT_EQ(metrics.rejects("malformed") + metrics.rejects("invalid-record") + metrics.rejects("bad-pcap"), 6);
}

// The memory of large bodies goes back only once none has been held for the
// quiet spell: never while one is held, never twice for the same bodies,
// and a body that ends during the spell starts it again.
TEST(QuietTrim, HandsMemoryBackOnlyAfterAQuietSpell) {
  using namespace std::chrono_literals;
  // Begin and End are a large body starting and ending, Poll is the regular check that may trim,
  // and Now is a trim on demand. Only polls add to the expected results; a Now step is checked
  // where it runs.
  enum Step { Begin, End, Poll, Now };
  struct Case {
    const char* name;
    std::vector<std::pair<Step, std::chrono::milliseconds>> steps;  // each after advancing the clock
    std::vector<bool> trimmed;                                      // what each poll did
  };
  // The spell is three seconds. In the second case the body ends at 1 s; the poll at 3.999 s is
  // too early, the one at 4 s trims, and the one at 14 s has nothing new to hand back. In the last
  // case one of two bodies ends at 1 s, so the poll at 6 s still finds one held; that one ends at
  // 6 s, the poll at 8 s is early and the one at 9 s trims.
  const std::vector<Case> cases = {
      {"nothing held yet", {{Poll, 10s}}, {false}},
      {"spell not over, then over, then not again",
       {{Begin, 0s}, {End, 1s}, {Poll, 2999ms}, {Poll, 1ms}, {Poll, 10s}},
       {false, true, false}},
      {"held past the spell", {{Begin, 0s}, {End, 0s}, {Begin, 0s}, {Poll, 10s}, {End, 0s}, {Poll, 3s}}, {false, true}},
      {"back to back bodies put it off",
       {{Begin, 0s}, {End, 0s}, {Begin, 2s}, {End, 1s}, {Poll, 0s}, {Poll, 2s}, {Poll, 1s}},
       {false, false, true}},
      {"at once, and not again after the spell", {{Begin, 0s}, {End, 0s}, {Now, 0s}, {Poll, 5s}}, {false}},
      {"at once while one is held: after the spell too",
       {{Begin, 0s}, {Begin, 0s}, {End, 0s}, {Now, 0s}, {End, 1s}, {Poll, 3s}},
       {true}},
      {"two at once: the last one ends the hold",
       {{Begin, 0s}, {Begin, 0s}, {End, 1s}, {Poll, 5s}, {End, 0s}, {Poll, 2s}, {Poll, 1s}},
       {false, false, true}},
  };
  for (const Case& c : cases) {
    // The clock is a plain variable moved by the steps, so no case sleeps and boundaries such as
    // 2999 ms against 3000 ms are exact.
    std::chrono::steady_clock::time_point now{};
    int trims = 0;
    QuietTrim quiet(
        3s, [&now] { return now; }, [&trims] { ++trims; });
    std::vector<bool> trimmed;
    for (const auto& [step, after] : c.steps) {
      now += after;
      if (step == Begin) quiet.began();
      if (step == End) quiet.ended();
      if (step == Now) {
        // A trim on demand runs exactly once, even while a body is still held. In that case the
        // memory of the held body is still owed, which is why a later poll trims again.
        const int before = trims;
        quiet.trimNow();
        EXPECT_EQ(trims - before, 1) << c.name;
      }
      if (step == Poll) {
        const int before = trims;
        trimmed.push_back(quiet.poll());
        // What poll returns must agree with what it did: the callback ran once if it says true and
        // not at all if it says false.
        EXPECT_EQ(trims - before, trimmed.back() ? 1 : 0) << c.name;
      }
    }
    EXPECT_EQ(trimmed, c.trimmed) << c.name;
  }
}

// A body larger than the daemon ever posts is read and stored a chunk of
// records at a time: all of it when it is whole, none of it when its last
// record is refused, and once however often it is posted.
TEST(Ingest, ALargeJSONBodyIsStoredWholeOrNotAtAll) {
  RunningReceiver receiver;
  const std::string record = daemonJSON({daemonRecord("OSPF", "00:11:22:33:44:55", 1614600005)});
  // The record without the array's brackets, so that it can be repeated with commas between.
  const std::string inner = record.substr(1, record.size() - 2);
  // Enough copies to pass 9 MiB: the division rounds down and the added one makes up for it. With
  // a record of 300 bytes, 9437184 / 300 gives 31457, so 31458 copies.
  const size_t records = (9u << 20) / inner.size() + 1;
  std::string body = "[";
  for (size_t i = 0; i < records; ++i) (body += inner) += ',';
  // Copied while the text still ends in a comma. The refused body goes on from there with the bad
  // record and its closing bracket; the good body has that last comma turned into the bracket.
  // Swapping these steps would make one of them invalid JSON.
  std::string refused = body;
  const std::string bad = daemonJSON({daemonRecord("unknown", "00:11:22:33:44:55", 1614600005)});
  refused += bad.substr(1);
  body.back() = ']';

  auto answer = receiver.postJSON(refused);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  // Records are numbered from one, so the bad one after all the good ones is records + 1. The
  // number also shows that the receiver read through to the end before refusing, which makes the
  // two zero counts below a check that earlier chunks were undone.
  EXPECT_EQ(answer->body, "record " + std::to_string(records + 1) + ": TypeOfBad is not a rule label\n");
  EXPECT_EQ(receiver.batches(), 0);
  EXPECT_EQ(receiver.frames(), 0);

  answer = receiver.postJSON(body);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(answer->body, "stored " + std::to_string(records) + " records\n");
  // All the records are identical and each is still stored: repeats are recognised by the whole
  // body, not by the frame.
  EXPECT_EQ(receiver.frames(), static_cast<int64_t>(records));
  answer = receiver.postJSON(body);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(receiver.batches(), 1);
  EXPECT_EQ(receiver.frames(), static_cast<int64_t>(records));
  const Metrics& metrics = receiver.server->metrics();
  // The second post of the body was answered 200 but is not counted as another batch, so this
  // stays at one.
  EXPECT_EQ(metrics.batches(BatchKind::KnownBad), 1);
  EXPECT_EQ(metrics.rejects("invalid-record"), 1);
}

// Uploads of daemon size follow each other through buffers the previous
// ones left (the body, its index, its list of frames): each stores its own
// frames only, whatever the one before held or however it was refused.
TEST(Ingest, DaemonSizedUploadsInARowEachStoreTheirOwnFrames) {
  RunningReceiver receiver;
  // Over 128 KiB each; every record's MAC names its upload and its place.
  const auto upload = [](int upload, int records) {
    std::vector<BadPacketText> batch;
    for (int i = 0; i < records; ++i) {
      char mac[32];
      // The address is the upload number followed by the record's place in two bytes. Record 1299
      // of upload 3 is 0x0513, giving 02:00:00:03:05:13, so a frame left over from another upload
      // can be told apart in the database.
      std::snprintf(mac, sizeof mac, "02:00:00:%02x:%02x:%02x", upload, i >> 8, i & 0xff);
      batch.push_back(daemonRecord("OSPF", mac, 1614600000 + i, static_cast<uint32_t>(i)));
    }
    return daemonJSON(batch);
  };
  // Puts a raw control character, which JSON strings may not hold, over the first letter of a
  // label past the middle of the body. The upload is refused after about half its records were
  // read, which leaves the buffers partly filled for the next one.
  std::string faulty = upload(4, 900);
  faulty[faulty.size() / 2 + faulty.substr(faulty.size() / 2).find("OSPF")] = '\x01';

  struct Posted {
    int upload;
    int records;  // stored; 0: refused
  };
  // The order matters: the refused upload sits between two good ones, 500 records follow 900 so
  // that leftovers past the new end would show, and 1300 then need more room than any upload
  // before.
  for (const Posted& posted : {Posted{1, 900}, Posted{4, 0}, Posted{2, 500}, Posted{3, 1300}}) {
    SCOPED_TRACE(posted.upload);
    const std::string body = posted.records ? upload(posted.upload, posted.records) : faulty;
    // Guards the premise of the test: a smaller body might not go through the reused buffers at
    // all. Should the records ever get shorter, this fails instead of the test quietly checking
    // nothing.
    ASSERT_GT(body.size(), 128u << 10);
    auto answer = receiver.postJSON(body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, posted.records ? 200 : 400) << answer->body;
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "02:00:00:%02x:%%", posted.upload);
    // The shared tail of the three queries below; the doubled percent sign in the format leaves
    // one, the LIKE wildcard. In the last query, characters 13 to 24 of the hex text are bytes 6
    // to 11 of the frame, where Ethernet has the source address.
    const std::string mine = std::string("FROM frames WHERE source_mac LIKE '") + prefix + "'";
    EXPECT_EQ(receiver.db.count("SELECT COUNT(*) " + mine), posted.records);
    // Each record has its own second and nanosecond, joined here into one number, about 1.6e18,
    // which still fits in 64 bits. A frame stored with its neighbour's time would lower the
    // distinct count even though the row count is right.
    EXPECT_EQ(receiver.db.count("SELECT COUNT(DISTINCT captured_at * 1000000000 + captured_nanos) " + mine),
              posted.records);
    // Each frame is its own record's: its source address is the record's MAC.
    EXPECT_EQ(receiver.db.count("SELECT COUNT(*) " + mine +
                                " AND substr(hex(frame), 13, 12) = upper(replace(source_mac, ':', ''))"),
              posted.records);
  }
  EXPECT_EQ(receiver.frames(), 900 + 500 + 1300);
}

TEST(Ingest, OversizedBodyGets413AndStoresNothing) {
  ServerSettings settings;
  settings.maxBodyBytes = 1000;
  RunningReceiver receiver(settings);
  std::vector<BadPacketText> records;
  for (int i = 0; i < 20; ++i) records.push_back(daemonRecord("OSPF", "00:11:22:33:44:55", 1614600005 + i));
  const std::string big = daemonJSON(records);
  ASSERT_GT(big.size(), 1000u);
  auto posted = receiver.postJSON(big);
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 413);
  EXPECT_EQ(receiver.server->metrics().rejects("too-large"), 1);
  // A single record from the refused batch, posted to the same receiver: the refusal must leave
  // the server able to take the next body.
  auto small = receiver.postJSON(daemonJSON({records[0]}));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200) << "a body under the cap still goes through";
  EXPECT_EQ(receiver.frames(), 1);
}

// A batch is read as it came, whatever its content type claims: command-line
// clients post a file as a form unless told otherwise, and a form's own small
// limit must not refuse it. Every 413 names the limit the body ran into.
TEST(Ingest, BodiesAreReadAsTheyCameWhateverTheContentTypeSays) {
  ServerSettings settings;
  settings.maxBodyBytes = 64 * 1024;
  RunningReceiver receiver(settings);
  // Two of each, as a body stored once is not stored again.
  std::vector<BadPacketText> records, laterRecords;
  // The second set lies 100,000 seconds after the first and is otherwise equal, which is enough to
  // make it a different body.
  for (int i = 0; i < 40; ++i) {
    records.push_back(daemonRecord("OSPF", "00:11:22:33:44:55", 1614600005 + i));
    laterRecords.push_back(daemonRecord("OSPF", "00:11:22:33:44:55", 1614700005 + i));
  }
  const std::string batch = daemonJSON(records);
  const std::string laterBatch = daemonJSON(laterRecords);
  std::vector<testing::Sample> samples;
  for (int i = 0; i < 150; ++i) samples.push_back({frameFrom("0a:0b:0c:0d:0e:0f"), 1234});
  const std::string pcap = daemonPcap(samples);
  // The samples are the same as in the other file; only the start time given here makes the bytes
  // differ, so that the upload is not taken for a repeat.
  const std::string laterPcap = daemonPcap(samples, std::chrono::system_clock::now() + std::chrono::hours(1));
  ASSERT_GT(std::min(batch.size(), pcap.size()), 8u * 1024) << "past the HTTP library's form limit";
  // One byte past the cap, 65537 against 65536. The content does not matter, since the size is
  // refused before anything is parsed: the answer names the limit and not a malformed body.
  const std::string overMaximum(settings.maxBodyBytes + 1, 'x');
  const std::string form = "application/x-www-form-urlencoded";
  // The body is held by reference, to avoid copying the large texts, so each case must name one of
  // the strings above and not a temporary.
  struct Case {
    const char* what;
    const char* path;
    std::optional<std::string> contentType;
    const std::string& body;
    int status;
    std::string answer;
  };
  for (const Case& c : std::vector<Case>{
           {"a batch as a form", "/strayframes", form, batch, 200, "stored 40 records\n"},
           {"a batch without a content type", "/strayframes", std::nullopt, laterBatch, 200, "stored 40 records\n"},
           {"samples as a form", "/strayframes-unknown", form, pcap, 200, "stored 150 records\n"},
           {"samples without a content type", "/strayframes-unknown", std::nullopt, laterPcap, 200,
            "stored 150 records\n"},
           {"over the maximum as a form", "/strayframes", form, overMaximum, 413, "request body exceeds 65536 bytes\n"},
           {"over the maximum as pcap", "/strayframes-unknown", "application/pcap", overMaximum, 413,
            "request body exceeds 65536 bytes\n"},
       }) {
    std::string request = "POST " + std::string(c.path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    // For nullopt the header is left out altogether, which is a different request from one with an
    // empty content type.
    if (c.contentType) request += "Content-Type: " + *c.contentType + "\r\n";
    request += "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n";
    // Sent as raw bytes: an HTTP client library may add a content type of its own.
    const testing::RawResponse answered = testing::rawExchange(receiver.port, request + c.body);
    EXPECT_EQ(answered.status, c.status) << c.what << ": " << answered.body;
    EXPECT_EQ(answered.body, c.answer) << c.what;
  }
  // Four accepted uploads: twice 40 records and twice 150, 380 frames in all. The two oversized
  // ones add nothing here and are counted just below.
  EXPECT_EQ(receiver.frames(), 2 * 40 + 2 * 150);
  EXPECT_EQ(receiver.server->metrics().rejects("too-large"), 2);

  // Nor does a form body sent with another method run into a limit of its
  // own: it is read as it came and refused for its method.
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
    // The batch is larger than the library's form limit, as asserted above, so if that limit
    // applied the status would be 413 and not 405.
    const testing::RawResponse answered = testing::rawExchange(
        receiver.port, std::string(method) +
                           " /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                           "Content-Type: " +
                           form + "\r\nContent-Length: " + std::to_string(batch.size()) + "\r\n\r\n" + batch);
    EXPECT_EQ(answered.status, 405) << method << ": " << answered.body;
  }
}

TEST_P(OverBothBackends, StorageFailureGets500SoTheDaemonRetries) {
  RunningReceiver receiver({}, database.get());
  // The refusal is a trigger in the database, dropped by name further down. PostgreSQL wants the
  // table named as well when dropping a trigger, SQLite only the trigger, hence the two spellings
  // there.
  database->refuseFrames("STP");
  const std::string batch = daemonJSON(
      {daemonRecord("OSPF", "00:11:22:33:44:55", 1614600005), daemonRecord("STP", "00:11:22:33:44:56", 1614600006)});
  auto posted = receiver.postJSON(batch);
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 500);
  EXPECT_EQ(receiver.batches(), 0);
  EXPECT_EQ(receiver.frames(), 0) << "the frame stored before the failure is rolled back";
  // A batch counts as received only once it is committed, so the failed post must leave the
  // counter alone.
  EXPECT_EQ(receiver.server->metrics().batches(BatchKind::KnownBad), 0);

  // The daemon's retry, once the database takes frames again, stores the
  // batch whole, and the connection that failed is usable again.
  database->execute("DROP TRIGGER refuse" + std::string(database->postgres() ? " ON frames" : ""));
  // Exactly the same bytes as before. The failed attempt must therefore have left no trace of the
  // body, or this would be answered as already stored and the frames would be lost.
  auto retried = receiver.postJSON(batch);
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->status, 200) << retried->body;
  EXPECT_EQ(receiver.batches(), 1);
  EXPECT_EQ(receiver.frames(), 2);
}

// A path nobody serves gets 404, while a known path asked with the wrong method gets 405. For the
// upload path the answer also names the method that would work.
TEST(Routing, OtherPathsAndMethodsGet404And405) {
  RunningReceiver receiver;
  auto missing = receiver.client->Get("/nothing-here");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  auto getUpload = receiver.client->Get("/strayframes");
  ASSERT_TRUE(getUpload);
  EXPECT_EQ(getUpload->status, 405);
  EXPECT_EQ(getUpload->get_header_value("Allow"), "POST");
  auto putUpload = receiver.client->Put("/strayframes-unknown", "x", "application/pcap");
  ASSERT_TRUE(putUpload);
  EXPECT_EQ(putUpload->status, 405);
  auto postMetrics = receiver.client->Post("/metrics", "x", "text/plain");
  ASSERT_TRUE(postMetrics);
  EXPECT_EQ(postMetrics->status, 405);
  auto deleteApi = receiver.client->Delete("/api/frames");
  ASSERT_TRUE(deleteApi);
  EXPECT_EQ(deleteApi->status, 405);
  EXPECT_EQ(receiver.batches(), 0);
}

// A receiver restarted on its port binds again at once, although the
// connections it closed linger there in TIME_WAIT; a second receiver on a
// port in use fails instead of sharing the daemons' posts with the first.
TEST(Routing, ARestartBindsAgainAndASecondReceiverOnThePortFails) {
  int port = 0;
  {
    RunningReceiver first;
    port = first.port;
    // With this header the server ends each connection, and the side that closes first is the one
    // whose port keeps the TIME_WAIT entries. With connections kept alive the test could pass
    // without ever meeting the situation.
    httplib::Headers close = {{"Connection", "close"}};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(first.client->Get("/metrics", close)->status, 200);
  }
  // The restart is played by bare servers over a store of their own, since only binding matters.
  // The store is declared before the servers that refer to it and so outlives them.
  testing::TestDatabase database("sqlite");
  auto store = openStore(database.location());
  ASSERT_TRUE(store) << store.error().message;
  auto migrated = (*store)->migrate();
  ASSERT_TRUE(migrated) << migrated.error().message;
  ReceiverServer restarted(**store, {});
  // Binding to a given port returns that port; failure gives a value that counts as false, which
  // the second receiver gets while this one still holds the port.
  EXPECT_EQ(restarted.bind("127.0.0.1", port), port);
  ReceiverServer second(**store, {});
  EXPECT_FALSE(second.bind("127.0.0.1", port));
}

// A peer outside the allow-list is turned away as its connection is
// accepted: the connection closes before a byte of it is read, so there is
// no answer at all.
TEST(Access, PeersOutsideTheAllowListMayNeitherPostNorRead) {
  ServerSettings settings;
  // The client connects from loopback, which is outside this list. No evidence links are set, so
  // there is nothing an outside peer could be let in for and no 403 page either; with links set,
  // outside peers are answered.
  settings.allowFrom = {*IPPrefix::parse("192.0.2.0/24")};
  RunningReceiver receiver(settings);
  auto posted = receiver.postJSON(daemonJSON({daemonRecord("OSPF", "00:11:22:33:44:55", 1614600005)}));
  // The result itself is false: the client got no HTTP answer, so there is no status to look at.
  // Each of the two attempts still counts as forbidden.
  EXPECT_FALSE(posted);
  auto read = receiver.client->Get("/api/offenders");
  EXPECT_FALSE(read);
  EXPECT_EQ(receiver.batches(), 0);
  EXPECT_EQ(receiver.server->metrics().rejects("forbidden"), 2);

  EXPECT_TRUE(receiver.server->allowed("192.0.2.200"));
  EXPECT_TRUE(receiver.server->allowed("::ffff:192.0.2.200")) << "IPv4 peers on an IPv6 socket";
  EXPECT_FALSE(receiver.server->allowed("192.0.3.1"));
  // A peer whose address cannot be parsed matches no prefix and is refused.
  EXPECT_FALSE(receiver.server->allowed("not an address"));
}

// Link-local peers come with the interface they were reached on.
TEST(Access, LinkLocalPeersWithTheirInterfaceCanBeAllowed) {
  ServerSettings settings;
  settings.allowFrom = *parseAllowList("fe80::/10,127.0.0.1");
  RunningReceiver receiver(settings);
  EXPECT_TRUE(receiver.server->allowed("fe80::1%eth0"));
  EXPECT_TRUE(receiver.server->allowed("fe80::a:b:c:d%3"));
  // Just outside the prefix: fe80::/10 runs from fe80 to febf, and fec0 differs in the tenth bit.
  // The interface name after the percent sign must not turn that into a match, nor may it stand
  // alone without an address, as in the next line.
  EXPECT_FALSE(receiver.server->allowed("fec0::1%eth0"));
  EXPECT_FALSE(receiver.server->allowed("%eth0"));

  sockaddr_in6 linkLocal{};
  linkLocal.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "fe80::1", &linkLocal.sin6_addr);
  // A link-local address means nothing without its interface. The kernel gives it as an index, and
  // index 1 is the loopback interface on Linux, which is why the text below ends in %lo.
  linkLocal.sin6_scope_id = 1;  // the loopback interface
  // Ties the two halves together: the text made from a socket address must be in the form that
  // allowed() accepts, or link-local peers would be refused whatever the list says.
  const std::string peer = HttpServer::peerText(reinterpret_cast<sockaddr*>(&linkLocal));
  EXPECT_EQ(peer, "fe80::1%lo");
  EXPECT_TRUE(receiver.server->allowed(peer));
}

TEST(Access, CompressedBodiesAreRefusedBeforeTheyAreInflated) {
  RunningReceiver receiver;
  httplib::Headers headers = {{"Content-Encoding", "gzip"}};
  // Only the two leading bytes of a gzip stream, not one that could be inflated. The 415 shows
  // that the header alone decides; an attempt to inflate would end in a different error.
  auto posted = receiver.client->Post("/strayframes", headers, "\x1f\x8b", "application/json");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 415);
  EXPECT_EQ(receiver.batches(), 0);
}

TEST_P(OverBothBackends, APIShowsOffendersFramesAndDownloadsOfWhatWasPosted) {
  // The receiver's clock is fixed at 2021-03-01T12:01:40Z, 95 seconds after the first record, so
  // the result does not depend on the day the test runs.
  const int64_t now = 1614600100;
  ServerSettings settings;
  settings.now = [now] { return now; };
  RunningReceiver receiver(settings, database.get());
  ASSERT_EQ(receiver
                .postJSON(daemonJSON({daemonRecord("OSPF", "00:11:22:33:44:55", 1614600005),
                                      daemonRecord("OSPF", "00:11:22:33:44:55", 1614600007),
                                      daemonRecord("STP", "00:11:22:33:44:55", 1614600006)}))
                ->status,
            200);
  ASSERT_EQ(
      receiver
          .postPcap(daemonPcap({{frameFrom("0a:0b:0c:0d:0e:0f"), 1234}}, std::chrono::system_clock::from_time_t(now)))
          ->status,
      200);

  auto offenders = receiver.client->Get("/api/offenders?from=2021-03-01T00:00:00Z&to=2021-03-02T00:00:00Z");
  ASSERT_TRUE(offenders);
  EXPECT_EQ(offenders->status, 200);
  EXPECT_EQ(offenders->get_header_value("Content-Type"), "application/json");
  const std::string exchange = std::to_string(knownExchange());
  // Compared as a whole, so it also shows what is absent: the unknown sample posted above lies
  // within the window but is no offender. The count of 3 is two OSPF frames and one STP frame, and
  // first and last seen come from seconds 5 and 7.
  EXPECT_EQ(
      offenders->body,
      "{\"from\":\"2021-03-01T00:00:00Z\",\"to\":\"2021-03-02T00:00:00Z\",\"exchanges\":[{\"exchange\":" + exchange +
          ",\"offenders\":[{\"mac\":\"00:11:22:33:44:55\",\"vendorPrefix\":\"00:11:22\","
          "\"locallyAdministered\":false,\"member\":null,\"count\":3,\"firstSeen\":\"2021-03-01T12:00:05Z\","
          "\"lastSeen\":\"2021-03-01T12:00:07Z\",\"labels\":{\"OSPF\":2,\"STP\":1}}]}]}");

  auto frames = receiver.client->Get("/api/frames?kind=unknown&from=0");
  ASSERT_TRUE(frames);
  EXPECT_NE(frames->body.find("\"exchange\":1234,\"mac\":\"0a:0b:0c:0d:0e:0f\""), std::string::npos) << frames->body;

  // The database is new, so id 1 is the first record of the first post; the checks on single
  // frames below rely on that.
  auto one = receiver.client->Get("/api/frame?id=1");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, 200);
  EXPECT_NE(one->body.find("\"interfaceAddresses\":[\"206.223.115.10/24\"]"), std::string::npos) << one->body;
  EXPECT_NE(
      one->body.find("{\"layer\":\"Ethernet\",\"source\":\"00:11:22:33:44:55\",\"destination\":\"01:00:5e:00:00:05\""),
      std::string::npos)
      << one->body;
  // An id that is well formed but unknown gets 404, while a value that cannot be read gets 400, as
  // do the malformed time and address below.
  EXPECT_EQ(receiver.client->Get("/api/frame?id=99")->status, 404);
  EXPECT_EQ(receiver.client->Get("/api/frame?id=x")->status, 400);
  EXPECT_EQ(receiver.client->Get("/api/frames?from=yesterday")->status, 400);
  EXPECT_EQ(receiver.client->Get("/api/frames?mac=00:11:22:33:44:GG")->status, 400);

  // A download of the unknown samples is again a file the receiver takes.
  auto pcap = receiver.client->Get("/api/pcap?kind=unknown&from=0");
  ASSERT_TRUE(pcap);
  EXPECT_EQ(pcap->status, 200);
  // The download goes through the parser used for uploads, and exchange id and frame bytes must
  // come back unchanged. This holds the writer and the reader of the format together: changing one
  // alone fails here.
  BatchReading again = parseUnknownPcap(pcap->body);
  ASSERT_TRUE(again) << again.error().reason;
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].exchangeId, 1234);
  EXPECT_EQ((*again)[0].frame, frameFrom("0a:0b:0c:0d:0e:0f"));

  auto single = receiver.client->Get("/api/pcap?id=1");
  ASSERT_TRUE(single);
  // A known-bad frame downloads in the same format, and the parser finds its source MAC again
  // although the file was not uploaded as a sample.
  again = parseUnknownPcap(single->body);
  ASSERT_TRUE(again) << again.error().reason;
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].sourceMAC, "00:11:22:33:44:55");
  EXPECT_EQ(receiver.client->Get("/api/pcap?id=99")->status, 404);
}

TEST_P(OverBothBackends, WithheldCountsFromTheDaemonAreStoredCountedAndShown) {
  RunningReceiver receiver({}, database.get());
  // Each post a batch of its own minute: a body seen before is not stored
  // again.
  int64_t minute = 1614600005;
  // Each call moves the shared minute on before building the body, also for posts that are then
  // refused, so no two bodies in this test are equal.
  auto nextBatch = [&] { return daemonJSON({daemonRecord("OSPF", "00:11:22:33:44:55", minute += 60)}); };
  // The accepted range ends at 10^12: that value passes and the next one does not. Signs, words
  // and trailing letters are refused as well, so "3x" is not read as 3.
  for (const auto& [header, status] : std::vector<std::pair<const char*, int>>{{"7", 200},
                                                                               {"5", 200},
                                                                               {"-1", 400},
                                                                               {"many", 400},
                                                                               {"3x", 400},
                                                                               {"1000000000000", 200},
                                                                               {"1000000000001", 400},
                                                                               {"9223372036854775807", 400}}) {
    httplib::Headers headers{{"X-Ixsentry-Withheld", header}};
    auto posted = receiver.client->Post("/strayframes", headers, nextBatch(), "application/json");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, status) << "header " << header << ": " << posted->body;
  }
  // A batch without the header withholds nothing.
  ASSERT_EQ(receiver.postJSON(nextBatch())->status, 200);
  // Three accepted headers and the post without one make four batches. The five refused headers
  // store nothing, although the bodies under them are valid.
  EXPECT_EQ(receiver.batches(), 4);
  // 7 + 5 + 1000000000000 = 1000000000012; the batch without the header adds zero.
  EXPECT_EQ(receiver.db.count("SELECT SUM(withheld) FROM batches"), 1000000000012);

  auto metrics = receiver.client->Get("/metrics");
  ASSERT_TRUE(metrics);
  for (const char* line : {"ixsentry_receiver_withheld_records_total 1000000000012\n",
                           "ixsentry_receiver_stored_withheld_records 1000000000012\n",
                           "ixsentry_receiver_rejects_total{reason=\"bad-withheld\"} 5\n"}) {
    EXPECT_NE(metrics->body.find(line), std::string::npos) << line << "in\n" << metrics->body;
  }
  auto overview = receiver.client->Get("/?from=0");
  ASSERT_TRUE(overview);
  EXPECT_NE(overview->body.find("withheld at least 1000000000012 more reports"), std::string::npos) << overview->body;
  // A window before any batch arrived names none.
  auto before = receiver.client->Get("/?from=0&to=1");
  // The window is the first second of 1970, long before any batch. The notice must then be missing
  // altogether, not shown with a zero.
  ASSERT_TRUE(before);
  EXPECT_EQ(before->body.find("withheld at least"), std::string::npos);
}

TEST(Metrics, PrometheusTextCountsBatchesRecordsAndRejects) {
  RunningReceiver receiver;
  ASSERT_EQ(receiver.postJSON(daemonJSON({daemonRecord("OSPF", "00:11:22:33:44:55", 1614600005)}))->status, 200);
  // An array that is opened and never closed: malformed as JSON, so no record is reached and
  // nothing is stored.
  ASSERT_EQ(receiver.postJSON("[")->status, 400);
  auto metrics = receiver.client->Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  // The lines ending in 0 matter as much as the others: a kind or reason that has not happened yet
  // is still listed, so a monitoring query finds the series from the start.
  for (const char* line :
       {"# TYPE ixsentry_receiver_batches_total counter\n", "ixsentry_receiver_batches_total{kind=\"known-bad\"} 1\n",
        "ixsentry_receiver_batches_total{kind=\"unknown\"} 0\n",
        "ixsentry_receiver_records_total{kind=\"known-bad\"} 1\n",
        "ixsentry_receiver_rejects_total{reason=\"malformed\"} 1\n",
        "ixsentry_receiver_rejects_total{reason=\"too-large\"} 0\n", "ixsentry_receiver_stored_frames 1\n"}) {
    EXPECT_NE(metrics->body.find(line), std::string::npos) << line << "in\n" << metrics->body;
  }
  // Stored frames by the exchange LAN their interface lies in and label;
  // a refused body counts none.
  EXPECT_TRUE(std::regex_search(metrics->body, std::regex("\nixsentry_receiver_frames_total\\{exchange=\"[0-9]+\","
                                                          "label=\"OSPF\"\\} 1\n")))
      << metrics->body;
  EXPECT_EQ(metrics->body.find("ixsentry_receiver_frames_total{exchange=\"0\""), std::string::npos) << metrics->body;
}

// A scrape shows the database's figures as last counted, never counting
// them itself once a count reached the database; the thread's count
// replaces them, except a figure the database did not give this time.
TEST(Metrics, ScrapesShowTheLastCountOfTheDatabaseFigures) {
  Metrics metrics;
  int counts = 0;
  Metrics::StoreFigures next;
  // Stands in for the database: it notes that it was asked and returns whatever next holds at that
  // moment, so the test decides what each count would find.
  const Metrics::FigureCounter count = [&counts, &next] {
    ++counts;
    return next;
  };
  // Unscraped, the thread counts nothing; a database that does not answer
  // is asked again at the next scrape.
  metrics.countStoreFigures(count);
  // The thread's call above did not count, because no scrape had asked for the figures yet.
  EXPECT_EQ(counts, 0);
  // The first scrape does count, making one, but next is still empty. With no totals to show, the
  // following scrape asks again, which brings the number of counts to two.
  EXPECT_FALSE(metrics.storeFigures(count).totals);
  next.totals = StoreTotals{1, 2, 3};
  next.incidents = IncidentTotals{{}, 4, 0, 0};
  EXPECT_EQ(metrics.storeFigures(count).totals->frames, 2);
  EXPECT_EQ(counts, 2);

  // The database changes but the scrape goes on showing 2 frames and does not count. Only the
  // thread's call below brings in the 20.
  next.totals->frames = 20;
  EXPECT_EQ(metrics.storeFigures(count).totals->frames, 2);
  EXPECT_EQ(counts, 2);
  // Plays a count in which the incident query failed while the totals came through. The new totals
  // are taken, and the incidents keep their last known figures, 4 opened, instead of vanishing
  // from the scrape.
  next.incidents.reset();
  metrics.countStoreFigures(count);
  EXPECT_EQ(counts, 3);
  const Metrics::StoreFigures shown = metrics.storeFigures(count);
  EXPECT_EQ(counts, 3);
  EXPECT_EQ(shown.totals->frames, 20);
  ASSERT_TRUE(shown.incidents);
  EXPECT_EQ(shown.incidents->opened, 4);
}

TEST_P(OverBothBackends, WebPagesEscapeEverythingFromUploadsAndTheMemberExport) {
  testing::TempDir exportDir;
  const std::string exportPath = exportDir.path() + "/members.json";
  // The export supplies a member name made of markup, and lists the MAC of the first record posted
  // below, which is how that name gets onto the pages.
  std::ofstream(exportPath) << R"({"member_list": [{"asnum": 64500, "name": "<img src=x onerror=alert(1)>",
    "connection_list": [{"ixp_id": 1, "vlan_list": [{"ipv4": {"address": "206.223.115.20",
    "mac_addresses": ["00:11:22:33:44:55"]}}]}]}]})";
  // The settings keep a pointer to this holder, so it is declared before the receiver and outlives
  // it.
  MemberDirectoryHolder members(exportPath);
  Result<void> loaded = members.load();
  ASSERT_TRUE(loaded) << loaded.error().message;
  const int64_t now = 1614600100;
  ServerSettings settings;
  settings.now = [now] { return now; };
  settings.members = &members;
  RunningReceiver receiver(settings, database.get());
  // The first label is a script element: the receiver stores labels as they come, so it is the
  // pages that must escape them. The second record's MAC is in no export and stands for an unknown
  // sender.
  ASSERT_EQ(receiver
                .postJSON(daemonJSON({daemonRecord("<script>alert('x')</script>", "00:11:22:33:44:55", 1614600005),
                                      daemonRecord("STP", "02:00:00:00:00:01", 1614600006)}))
                ->status,
            200);

  auto overview = receiver.client->Get("/");
  ASSERT_TRUE(overview);
  EXPECT_EQ(overview->status, 200);
  EXPECT_EQ(overview->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(overview->get_header_value("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
  auto mac = receiver.client->Get("/mac?mac=00:11:22:33:44:55&from=0");
  auto frame = receiver.client->Get("/frame?id=1");
  ASSERT_TRUE(mac && frame);
  EXPECT_EQ(mac->status, 200);
  EXPECT_EQ(frame->status, 200);
  // The three pages show the label, the member or both. Looking for the raw opening text catches
  // markup wherever in a page it slipped through.
  for (const auto* page : {&overview->body, &mac->body, &frame->body}) {
    EXPECT_EQ(page->find("<script>alert"), std::string::npos) << *page;
    EXPECT_EQ(page->find("<img"), std::string::npos) << *page;
  }
  // The escaped form must be there too; otherwise a page that dropped the label would pass the
  // checks above. The 1 in brackets is the number of frames under the label.
  EXPECT_NE(overview->body.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; (1)"), std::string::npos);
  EXPECT_NE(
      overview->body.find("<a href=\"/member?asn=64500\">&lt;img src=x onerror=alert(1)&gt;</a></td><td>AS64500</td>"),
      std::string::npos);
  EXPECT_NE(overview->body.find(
                "<td class=\"unknown\">unknown</td><td></td><td><a href=\"/mac?mac=02%3A00%3A00%3A00%3A00%3A01"),
            std::string::npos)
      << "an unknown MAC shows as such, with its vendor prefix";
  // The second lowest bit of the first byte, set in 02, marks an address as locally administered,
  // so its prefix names no real vendor.
  EXPECT_NE(overview->body.find("vendor 02:00:00, locally administered"), std::string::npos);
  EXPECT_NE(frame->body.find("<th>Ethernet</th><td>00:11:22:33:44:55 → 01:00:5e:00:00:05, EtherType 0x0800</td>"),
            std::string::npos)
      << frame->body;
  // The first dump line in wire order: six bytes of destination, six of source, the EtherType
  // 0800, then the start of the IPv4 header.
  EXPECT_NE(frame->body.find("0000  01 00 5e 00 00 05 00 11  22 33 44 55 08 00 45 00 "), std::string::npos);

  auto member = receiver.client->Get("/member?asn=64500&from=0");
  ASSERT_TRUE(member);
  EXPECT_EQ(member->status, 200);
  EXPECT_EQ(member->body.find("<img"), std::string::npos);
  EXPECT_NE(member->body.find("00:11:22:33:44:55"), std::string::npos) << "the member's own MAC is listed";
  EXPECT_EQ(member->body.find("02:00:00:00:00:01"), std::string::npos) << "a MAC of nobody known is not";

  auto memberJSON = receiver.client->Get("/api/offenders?asn=64500&from=0");
  ASSERT_TRUE(memberJSON);
  EXPECT_NE(memberJSON->body.find("\"mac\":\"00:11:22:33:44:55\""), std::string::npos);
  EXPECT_EQ(memberJSON->body.find("\"mac\":\"02:00:00:00:00:01\""), std::string::npos);
  EXPECT_NE(memberJSON->body.find("\"name\":\"\\u003cimg src=x onerror=alert(1)\\u003e\""), std::string::npos)
      << "markup in JSON is written escaped: " << memberJSON->body;

  auto script = receiver.client->Get("/view.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  // The pages' window form sends its exchange field even when left empty.
  auto everyExchange = receiver.client->Get("/?from=0&exchange=");
  ASSERT_TRUE(everyExchange);
  EXPECT_EQ(everyExchange->status, 200);
  EXPECT_NE(everyExchange->body.find("02:00:00:00:00:01"), std::string::npos);
  // An empty exchange field means every exchange, but one that is filled in must be a number.
  EXPECT_EQ(receiver.client->Get("/?exchange=x")->status, 400);
  EXPECT_EQ(receiver.client->Get("/frame?id=42")->status, 404);
  EXPECT_EQ(receiver.client->Get("/mac")->status, 400);
}

// What the incidents, the history and the pcap limit look like over HTTP:
// the pages, their JSON and the metrics, with a member export that names
// the member and the exchange in markup that must stay text.
TEST_P(OverBothBackends, IncidentsHistoryAndTheirPagesOverHTTP) {
  testing::TempDir exportDir;
  const std::string exportPath = exportDir.path() + "/members.json";
  // Here the export also describes the exchange: its prefix covers the interface address the
  // records carry, which is how the name reaches the incident and the overview, and its angle
  // brackets test the escaping.
  std::ofstream(exportPath) << R"({"member_list": [{"asnum": 64500, "name": "<b>Alpha</b>",
    "connection_list": [{"ixp_id": 1, "vlan_list": [{"ipv4": {"address": "206.223.115.20",
    "mac_addresses": ["00:11:22:33:44:55"]}}]}]}],
    "ixp_list": [{"ixp_id": 1, "shortname": "Equinix <Ashburn>",
    "vlan": [{"id": 1, "ipv4": {"prefix": "206.223.115.0", "mask_length": 24}}]}]})";
  MemberDirectoryHolder members(exportPath);
  ASSERT_TRUE(members.load());
  const int64_t day = 86400;
  const int64_t first = 1614556800;  // 2021-03-01T00:00:00Z
  // Three days after the first record's day began, and captured by reference below. The retention
  // of one day and the quiet spell are both measured from it.
  int64_t now = first + 3 * day;
  ServerSettings settings;
  settings.now = [&now] { return now; };
  settings.members = &members;
  settings.keepDays = 1;
  RunningReceiver receiver(settings, database.get());
  // Two frames on the first day, one on the second, and a label that needs
  // escaping in the metrics.
  ASSERT_EQ(receiver
                .postJSON(daemonJSON({daemonRecord("OSPF", "00:11:22:33:44:55", first + 100),
                                      daemonRecord("OSPF", "00:11:22:33:44:55", first + 200),
                                      daemonRecord("OSPF", "00:11:22:33:44:55", first + day + 300),
                                      daemonRecord("say \"hi\"", "02:00:00:00:00:01", first + 2 * day + 100)}))
                ->status,
            200);

  auto list = receiver.client->Get("/api/incidents?label=OSPF");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  const std::string exchange = std::to_string(knownExchange());
  ASSERT_TRUE(list->body.starts_with("[{\"id\":")) << list->body;
  // Seven characters come before the number, and stoll stops at the comma after it. The id is read
  // and not assumed because the batch opened two incidents, one for each label.
  const std::string id = std::to_string(std::stoll(list->body.substr(7)));
  // The three OSPF frames form one incident although they span two days: opened by the first at
  // 100 seconds past midnight, 00:01:40, and last seen 300 seconds into the next day, 00:05:00.
  EXPECT_EQ(list->body, "[{\"id\":" + id + ",\"state\":\"open\",\"exchange\":" + exchange +
                            ",\"exchangeName\":\"Equinix \\u003cAshburn\\u003e\",\"subject\":\"AS64500\","
                            "\"member\":{\"asn\":64500,\"name\":\"\\u003cb\\u003eAlpha\\u003c/b\\u003e\"},"
                            "\"label\":\"OSPF\",\"opened\":\"2021-03-01T00:01:40Z\",\"lastSeen\":"
                            "\"2021-03-02T00:05:00Z\",\"resolved\":null,\"reopenCount\":0,\"frames\":3,"
                            "\"acknowledged\":null,\"silenced\":false}]");

  auto one = receiver.client->Get("/api/incident?id=" + id);
  ASSERT_TRUE(one);
  EXPECT_NE(one->body.find("\"framesPerDay\":[{\"day\":\"2021-03-01T00:00:00Z\",\"frames\":2},"
                           "{\"day\":\"2021-03-02T00:00:00Z\",\"frames\":1}]"),
            std::string::npos)
      << one->body;
  EXPECT_NE(one->body.find("\"events\":[{\"at\":\"2021-03-01T00:01:40Z\",\"event\":\"opened\"}]"), std::string::npos);
  // The answer follows from the clock and the retention: all three frames were captured before day
  // two ended, more than one day before now. No sweep has deleted them yet, as the download of
  // four frames at the end shows.
  EXPECT_NE(one->body.find("\"framesExpired\":\"all\""), std::string::npos) << "frames are kept for one day";

  auto page = receiver.client->Get("/incident?id=" + id);
  auto listPage = receiver.client->Get("/incidents?state=open");
  ASSERT_TRUE(page && listPage);
  EXPECT_EQ(page->status, 200);
  for (const auto* body : {&page->body, &listPage->body}) {
    EXPECT_EQ(body->find("<b>"), std::string::npos) << *body;
    EXPECT_NE(body->find("&lt;b&gt;Alpha&lt;/b&gt;"), std::string::npos) << *body;
    EXPECT_NE(body->find("Equinix &lt;Ashburn&gt; <small>LAN " + exchange + "</small>"), std::string::npos);
  }
  EXPECT_NE(page->body.find("data-start=\"2021-03-01\" data-count=\"2\""), std::string::npos) << page->body;
  EXPECT_NE(page->body.find("data-start=\"2021-03-02\" data-count=\"1\""), std::string::npos);
  EXPECT_NE(page->body.find("The frames of this incident have expired"), std::string::npos);
  EXPECT_NE(page->body.find("/api/pcap?kind=known-bad&amp;mac=00%3A11%3A22%3A33%3A44%3A55&amp;label=OSPF&amp;from="),
            std::string::npos);

  // The overview names the exchange; the member page charts the member.
  auto overview = receiver.client->Get("/?from=0");
  ASSERT_TRUE(overview);
  EXPECT_NE(overview->body.find("<h2>Equinix &lt;Ashburn&gt; (exchange LAN " + exchange + ")</h2>"), std::string::npos)
      << overview->body;
  auto member = receiver.client->Get("/member?asn=64500&from=2021-03-01T00:00:00Z&to=2021-03-03T00:00:00Z");
  ASSERT_TRUE(member);
  // The two frames captured 100 seconds apart fall into one bar. Its start carries a time of day,
  // unlike the bars of the incident page, which are labelled with the date only.
  EXPECT_NE(member->body.find("data-start=\"2021-03-01T00:00Z\" data-count=\"2\""), std::string::npos) << member->body;

  auto history = receiver.client->Get("/api/history?asn=64500&from=0&step=day");
  ASSERT_TRUE(history);
  EXPECT_NE(history->body.find("\"points\":[{\"start\":\"2021-03-01T00:00:00Z\",\"kind\":\"known-bad\","
                               "\"label\":\"OSPF\",\"frames\":2},{\"start\":\"2021-03-02T00:00:00Z\""),
            std::string::npos)
      << history->body;

  // Quiet for a day: the next sweep resolves it, and the metrics count it.
  ASSERT_TRUE(receiver.store->resolveQuietIncidents(now));
  // The sweep ran at the start of day four. OSPF had been quiet for 172500 seconds and was
  // resolved; the other label for 86300, 100 short of a day, so it stays open. That gives two
  // opened, one resolved and one open.
  auto metrics = receiver.client->Get("/metrics");
  ASSERT_TRUE(metrics);
  for (const std::string& line :
       {"ixsentry_receiver_open_incidents{exchange=\"" + exchange + "\",label=\"say \\\"hi\\\"\"} 1\n",
        std::string("ixsentry_receiver_incidents_opened_total 2\n"),
        std::string("ixsentry_receiver_incidents_resolved_total 1\n")}) {
    EXPECT_NE(metrics->body.find(line), std::string::npos) << line << " in\n" << metrics->body;
  }

  // A download cut short by its limit says so.
  auto cut = receiver.client->Get("/api/pcap?kind=known-bad&from=0&limit=3");
  // There are exactly four frames, so this limit is met but cuts nothing off, and the header must
  // be absent. It appears only when frames were left out, as with a limit of 3.
  auto whole = receiver.client->Get("/api/pcap?kind=known-bad&from=0&limit=4");
  ASSERT_TRUE(cut && whole);
  EXPECT_EQ(cut->get_header_value("X-Ixsentry-Frame-Limit-Reached"), "3");
  EXPECT_EQ(parseUnknownPcap(cut->body)->size(), 3u);
  EXPECT_FALSE(whole->has_header("X-Ixsentry-Frame-Limit-Reached"));
  EXPECT_EQ(parseUnknownPcap(whole->body)->size(), 4u);

  // One bad value for each kind of parameter: state, member number, step, id and MAC. Each must be
  // refused rather than ignored, since an ignored filter would show more than was asked for.
  for (const char* bad : {"/api/incidents?state=closed", "/api/incidents?asn=x", "/api/history?step=week",
                          "/api/incident?id=x", "/incidents?mac=zz"}) {
    EXPECT_EQ(receiver.client->Get(bad)->status, 400) << bad;
  }
  EXPECT_EQ(receiver.client->Get("/api/incident?id=99")->status, 404);
  EXPECT_EQ(receiver.client->Get("/incident?id=99")->status, 404);
}

}  // namespace
}  // namespace ixsentry::receiver
