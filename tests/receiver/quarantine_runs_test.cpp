// Quarantine runs at the receiver, in SQLite and in PostgreSQL: a posted
// report is checked, stored whole and listed per member on its page.
#include <gtest/gtest.h>

#include <string>

#include "receiver/ingest/quarantine_handler.h"
#include "receiver/receiver_test_support.h"
#include "receiver/store/store.h"
#include "receiver/web/quarantine_page.h"

namespace ixsentry::receiver {
namespace {

// A report in the form ixsentry-quarantine writes, cut down to what the
// receiver reads, with `asn` ("null" or a number) and `verdict` put in.
std::string report(const std::string& asn, const std::string& verdict, const std::string& name = "Example <Net>") {
  // All three arguments go in unescaped: `asn` without quotes, so "null" becomes a JSON null,
  // 64500 a number and "\"64500\"" a string, and `name` between quotes, so a quote or backslash in
  // it would change the JSON itself.
  return R"({"tool":"ixsentry-quarantine","version":"0.1.0","profile":{"name":"strict","description":""},)"
         R"("member":{"asn":)" +
         asn + R"(,"name":")" + name +
         R"(","macs":["02:00:5e:10:00:01"]},"start":"2026-12-15T10:00:00Z","end":"2026-12-15T10:15:00Z",)"
         R"("frames":120,"verdict":")" +
         verdict +
         R"(","checks":[{"name":"vlan-tag","verdict":"pass","count":0},)"
         R"({"name":"source-mac","verdict":"fail","count":3},{"name":"proxy-arp","verdict":"not-run","count":0},)"
         R"({"name":"ipv6-source","verdict":"warn","count":1}]})";
}

class QuarantineRuns : public testing::MigratedStoreTest {};

// The backend's name becomes the end of each test's name; without the function gtest would number
// the backends instead.
INSTANTIATE_TEST_SUITE_P(Backends, QuarantineRuns, ::testing::ValuesIn(testing::kBackends),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST_P(QuarantineRuns, StoredWholeAndListedPerMemberNewestFirst) {
  // Kept in a variable because the stored column is compared with this exact text below. It holds
  // no single quote, so it can stand inside the SQL literal as it is.
  const std::string first = report("64500", "fail");
  EXPECT_EQ(receiveQuarantineReport(*store, "192.0.2.7", 1000, first).status, 200);
  // The received times go 1000, 2000, 1500, 1600, so neither the order of posting nor its reverse
  // is the newest-first order across members.
  EXPECT_EQ(receiveQuarantineReport(*store, "192.0.2.7", 2000, report("64500", "pass")).status, 200);
  EXPECT_EQ(receiveQuarantineReport(*store, "192.0.2.8", 1500, report("64501", "warn")).status, 200);
  EXPECT_EQ(receiveQuarantineReport(*store, "192.0.2.8", 1600, report("null", "pass")).status, 200);
  EXPECT_EQ(database->count("SELECT COUNT(*) FROM quarantine_runs WHERE report = '" + first + "'"), 1);

  Result<std::vector<StoredQuarantineRun>> runs = store->quarantineRuns(64500, 10);
  ASSERT_TRUE(runs) << runs.error().message;
  ASSERT_EQ(runs->size(), 2u);
  // Every report has the same start and end, so what puts this run first is its received time,
  // 2000 against 1000.
  EXPECT_EQ((*runs)[0].run.verdict, "pass");
  const QuarantineRun& older = (*runs)[1].run;
  EXPECT_EQ(older.verdict, "fail");
  EXPECT_EQ(older.asn, 64500);
  EXPECT_EQ(older.memberName, "Example <Net>");
  EXPECT_EQ(older.profile, "strict");
  EXPECT_EQ(older.start, "2026-12-15T10:00:00Z");
  EXPECT_EQ(older.frames, 120);
  // Built from the four checks of the report: those with "pass" and "not-run" drop out, and the
  // other two keep their order, verdict and count.
  EXPECT_EQ(older.brokenChecks, "source-mac fail 3, ipv6-source warn 1");
  EXPECT_EQ(older.sender, "192.0.2.7");
  EXPECT_EQ(older.receivedAt, 1000);

  // No AS number asks across members. Newest first the received times are 2000, 1600 and 1500, so
  // index 1 is the run posted with a null asn, which comes back as an empty optional and not as
  // zero.
  runs = store->quarantineRuns(std::nullopt, 3);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 3u);  // the limit holds
  EXPECT_EQ((*runs)[1].run.asn, std::nullopt);

  // Three hours after the older run was received, which gives the age looked for below; 1000
  // seconds after the epoch is 00:16:40.
  const PageAnswer page = quarantinePage(*store, 64500, 1000 + 3 * 3600);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Quarantine runs of AS64500"), std::string::npos);
  EXPECT_NE(page.body.find("Example &lt;Net&gt;"), std::string::npos);
  // Finding the escaped name is not enough, as the raw one could stand elsewhere on the page too.
  EXPECT_EQ(page.body.find("Example <Net>"), std::string::npos);
  EXPECT_NE(page.body.find("source-mac fail 3, ipv6-source warn 1"), std::string::npos);
  // Each run's time with its age at the page's time.
  EXPECT_NE(page.body.find("1970-01-01T00:16:40Z</time> <small class=\"age\">(3 h ago)</small>"), std::string::npos)
      << page.body;
  EXPECT_EQ(page.body.find("192.0.2.8"), std::string::npos) << "another member's run on its page";
  EXPECT_NE(quarantinePage(*store, 64999, 1000).body.find("No quarantine runs stored."), std::string::npos);
  // Every member's latest: the run posted without an AS number says so.
  const std::string latest = quarantinePage(*store, std::nullopt, 1000).body;
  EXPECT_NE(latest.find("<td>not given "), std::string::npos) << latest;
  EXPECT_NE(latest.find("<a href=\"/quarantine?asn=64501\">AS64501</a> "), std::string::npos);
}

TEST_P(QuarantineRuns, BodiesThatAreNotReportsAreRefusedAndNothingIsStored) {
  // The reports built with report() differ from an accepted one in a single value, so the reason
  // can come from that value alone. Text that parses but is no object gets the same reason as text
  // that does not parse.
  const struct {
    std::string body;
    const char* reason;
  } cases[] = {
      {"[1,2]", "not a JSON object"},
      {"{\"tool\":", "not a JSON object"},
      {R"({"tool":"ixsentry"})", "not a quarantine report: tool is missing"},
      {report("64500", "maybe"), "verdict is not pass, warn or fail"},
      {report("-5", "pass"), "member.asn is not an AS number or null"},
      {report("\"64500\"", "pass"), "member.asn is not an AS number or null"},
      {report("64500", "pass", "\xff"), "not a JSON object"},  // not UTF-8
  };
  for (const auto& c : cases) {
    const PlainAnswer answered = receiveQuarantineReport(*store, "192.0.2.7", 1000, c.body);
    EXPECT_EQ(answered.status, 400) << c.body;
    EXPECT_EQ(answered.text, c.reason) << c.body;
  }
  // Counted after the loop in the one store that all the cases share, so a row left by any of them
  // would show here.
  EXPECT_EQ(database->count("SELECT COUNT(*) FROM quarantine_runs"), 0);
}

}  // namespace
}  // namespace ixsentry::receiver
