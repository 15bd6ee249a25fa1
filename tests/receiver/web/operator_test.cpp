// Operators: the users file, passwords checked through libcrypt, session
// cookies that nothing else can pass for, and what a session lets an
// operator change over HTTP (in SQLite and PostgreSQL), with the checks a
// browser's cross-site request meets.
#include <crypt.h>
#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "receiver/receiver_test_support.h"
#include "receiver/web/evidence_links.h"
#include "receiver/web/operator_sessions.h"

namespace ixsentry::receiver {
namespace {

using testing::daemonJSON;
using testing::daemonRecord;
using testing::RunningReceiver;

// A hash as mkpasswd makes it, through libcrypt: `prefix` "$y$", "$2b$",
// "$6$".
std::string hashOf(const std::string& password, const char* prefix) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A count of 0 takes the default cost of the method, and without random bytes from the caller
  // libcrypt draws its own. Two calls with one password therefore give two different hashes, which
  // matters wherever a test needs the same hash twice.
  if (!crypt_gensalt_rn(prefix, 0, nullptr, 0, setting, sizeof setting)) throw std::runtime_error("no salt");
  crypt_data data{};
  const char* hash = crypt_r(password.c_str(), setting, &data);
  // libcrypt can report failure as a string starting with '*' as well as by null. The result
  // points into `data`, so it must be copied into the returned string before `data` goes out of
  // scope.
  if (!hash || hash[0] == '*') throw std::runtime_error("no hash");
  return hash;
}

// Objects built with the same fill accept each other's cookies, and those with another fill do
// not; the test with several receivers rests on this.
SessionKey keyOf(uint8_t fill) {
  SessionKey key;
  key.fill(fill);
  return key;
}

// Handed to each call as the current time, so that expiry and waiting times are stepped through
// without sleeping.
constexpr int64_t now0 = 1767225600;

TEST(OperatorAccounts, UsersFileLinesAreCheckedAndNamedByLine) {
  const std::string yescrypt = "$y$j9T$abcdefghijklmnopqrstuv$0123456789012345678901234567890123456789012";
  Result<std::vector<OperatorAccount>> accounts =
      parseOperatorAccounts("# the NOC\n\nalice:" + yescrypt + "\r\nbob.smith@ix:$6$salt$hash\n");
  ASSERT_TRUE(accounts) << accounts.error().message;
  // The text has four lines, but the comment and the blank one make no account.
  ASSERT_EQ(accounts->size(), 2u);
  EXPECT_EQ((*accounts)[0].name, "alice");
  // Alice's line ends in CR LF, so this also shows that the carriage return does not become part
  // of the hash.
  EXPECT_EQ((*accounts)[0].hash, yescrypt);
  EXPECT_EQ((*accounts)[1].name, "bob.smith@ix");

  const std::pair<std::string, std::string> refused[] = {
      {"alice\n", "line 1 is not name:hash"},
      {"# x\nalice:$1$md5$old\n", "line 2: the hash is not yescrypt"},
      {"alice:secret\n", "line 1: the hash is not yescrypt"},
      {"al ice:$6$s$h\n", "line 1: a user name is"},
      {"alice:$6$s$h\nalice:$6$t$h\n", "line 2: user alice is listed twice"},
      {"# nobody\n", "lists no user"},
  };
  for (const auto& [text, reason] : refused) {
    Result<std::vector<OperatorAccount>> parsed = parseOperatorAccounts(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_TRUE(parsed.error().message.starts_with(reason)) << parsed.error().message;
    // The error never shows a hash.
    EXPECT_EQ(parsed.error().message.find('$'), std::string::npos) << parsed.error().message;
  }
}

TEST(OperatorSessionsTest, EachHashKindSignsInWithItsPasswordOnly) {
  for (const char* prefix : {"$y$", "$2b$", "$6$"}) {
    // A new object for each kind of hash, so that the failed attempt of one round does not slow
    // the next.
    OperatorSessions sessions({{"alice", hashOf("correct horse", prefix)}}, keyOf(1), 3600);
    // One character short of the real password, which a comparison of only the beginning would let
    // through.
    SignIn wrong = sessions.signIn("alice", "correct hors", "192.0.2.1", now0);
    EXPECT_EQ(wrong.outcome, SignIn::Outcome::Refused) << prefix;
    EXPECT_TRUE(wrong.cookieValue.empty());
    // A different address from the failed attempt, which would otherwise have to wait a second at
    // this same time.
    SignIn right = sessions.signIn("alice", "correct horse", "192.0.2.2", now0);
    ASSERT_EQ(right.outcome, SignIn::Outcome::SignedIn) << prefix;
    EXPECT_EQ(right.session.user, "alice");
    EXPECT_EQ(right.session.expires, now0 + 3600);
    std::optional<OperatorSession> session = sessions.session(right.cookieValue, now0 + 10);
    ASSERT_TRUE(session) << prefix;
    EXPECT_EQ(session->user, "alice");
  }
}

TEST(OperatorSessionsTest, UnknownUsersAreRefusedAndFailuresSlowTheirAddress) {
  OperatorSessions sessions({{"alice", hashOf("pw", "$6$")}}, keyOf(1), 3600);
  // The other user's password does not open an unknown name.
  EXPECT_EQ(sessions.signIn("mallory", "pw", "192.0.2.1", now0).outcome, SignIn::Outcome::Refused);
  // The address waits a second after one failure, two after the next.
  SignIn slowed = sessions.signIn("alice", "pw", "192.0.2.1", now0);
  // The password is right this time, but the wait is checked all the same and the answer says how
  // long is left.
  EXPECT_EQ(slowed.outcome, SignIn::Outcome::Slowed);
  EXPECT_EQ(slowed.retryAfter, 1);
  // The first wait ended at now0 + 1, so this attempt is judged and fails. The next wait is two
  // seconds, up to now0 + 3: the right password is slowed at now0 + 2 and accepted at now0 + 3.
  // The slowed attempts in between do not lengthen the wait.
  EXPECT_EQ(sessions.signIn("alice", "nope", "192.0.2.1", now0 + 1).outcome, SignIn::Outcome::Refused);
  EXPECT_EQ(sessions.signIn("alice", "pw", "192.0.2.1", now0 + 2).outcome, SignIn::Outcome::Slowed);
  // Another address is not held up; this one may try once its wait is over.
  EXPECT_EQ(sessions.signIn("alice", "pw", "192.0.2.9", now0 + 2).outcome, SignIn::Outcome::SignedIn);
  EXPECT_EQ(sessions.signIn("alice", "pw", "192.0.2.1", now0 + 3).outcome, SignIn::Outcome::SignedIn);
}

TEST(OperatorSessionsTest, ExpiredTamperedSignedOutAndEvidenceCookiesOpenNothing) {
  OperatorSessions sessions({{"alice", hashOf("pw", "$6$")}}, keyOf(7), 3600);
  const std::string cookie = sessions.signIn("alice", "pw", "192.0.2.1", now0).cookieValue;
  // The session lasts 3600 seconds from now0, so this is the last second in which it opens.
  ASSERT_TRUE(sessions.session(cookie, now0 + 3599));
  EXPECT_FALSE(sessions.session(cookie, now0 + 3600));  // expired

  const size_t firstDot = cookie.find('.');
  const size_t lastDot = cookie.rfind('.');
  std::string flipped = cookie;
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  // The original beginning and MAC around another time, 1768225599, which the MAC was not made
  // for.
  const std::string later = cookie.substr(0, firstDot) + "." + std::to_string(now0 + 999999) + cookie.substr(lastDot);
  std::string otherId = cookie;
  otherId[0] = otherId[0] == 'a' ? 'b' : 'a';
  for (const std::string& forged :
       {flipped, later, otherId, cookie.substr(0, lastDot), std::string(), std::string("x.y.z")}) {
    // All are tried at now0, well before the cookie expires, so that expiry cannot be what refuses
    // them.
    EXPECT_FALSE(sessions.session(forged, now0)) << forged;
  }
  // The same key bytes do not make an evidence token a session, nor the
  // other way round.
  EvidenceKey evidenceKey;
  evidenceKey.fill(7);
  EvidenceLinks evidence(evidenceKey, "http://sentry.example", 14);
  const std::string token = evidence.token(1, now0 + 3600);
  EXPECT_FALSE(sessions.session(token, now0));
  // With 32 digits and a dot in front, the token takes on more of a session cookie's form, so the
  // refusal does not rest only on a missing part.
  EXPECT_FALSE(sessions.session("00000000000000000000000000000001." + token, now0));
  EXPECT_FALSE(evidence.opens(cookie, 1, now0));
  // The reverse: without its first part the cookie begins with an expiry, as an evidence token
  // does.
  EXPECT_FALSE(evidence.opens(cookie.substr(firstDot + 1), 1, now0));

  // The cookie names its user under the MAC: another name is refused.
  std::string otherUser = cookie;
  // Seven characters for seven, so the length stays the same. If the name were not in the cookie
  // as plain text, replace would throw and fail the test.
  otherUser.replace(otherUser.find(".alice."), 7, ".alicf.");
  EXPECT_FALSE(sessions.session(otherUser, now0));

  // Signing out ends it on the server: the cookie itself is still whole.
  sessions.signOut(cookie, now0);
  // Only one second later, far from expiry, so it is the sign-out that refuses the cookie.
  EXPECT_FALSE(sessions.session(cookie, now0 + 1));
  // The value is picked out from between other cookies, dots included. The name must match as a
  // whole, so the one with an "x" in front gives an empty string.
  EXPECT_EQ(OperatorSessions::cookieValueOf("a=b; ixsentry_session=v.1.2; c=d"), "v.1.2");
  EXPECT_EQ(OperatorSessions::cookieValueOf("xixsentry_session=v"), "");
}

// The users file read again: a user taken out is signed out at once, one
// kept stays signed in, and one put back is let in again; a user whose
// password was changed is signed out of the sessions of the old one.
TEST(OperatorSessionsTest, ReplacedAccountsEndTheSessionsOfRemovedUsers) {
  // Made once and reused, because hashing "pw" again would draw a new salt and give another
  // string. Bob must keep exactly this hash below to count as unchanged.
  const std::string hash = hashOf("pw", "$6$");
  OperatorSessions sessions({{"alice", hash}, {"bob", hash}, {"carol", hash}}, keyOf(5), 3600);
  const std::string alice = sessions.signIn("alice", "pw", "192.0.2.1", now0).cookieValue;
  const std::string bob = sessions.signIn("bob", "pw", "192.0.2.2", now0).cookieValue;
  const std::string carol = sessions.signIn("carol", "pw", "192.0.2.4", now0).cookieValue;
  ASSERT_TRUE(sessions.session(carol, now0 + 1));
  // Alice is left out, bob is unchanged and carol has a new password. Their three cookies are then
  // tried at the same second, so only the new list can explain the different answers.
  sessions.replaceAccounts({{"bob", hash}, {"carol", hashOf("new", "$6$")}});
  EXPECT_EQ(sessions.accountCount(), 2u);
  EXPECT_FALSE(sessions.session(alice, now0 + 1));
  EXPECT_TRUE(sessions.session(bob, now0 + 1));
  EXPECT_FALSE(sessions.session(carol, now0 + 1));
  EXPECT_EQ(sessions.signIn("alice", "pw", "192.0.2.3", now0 + 2).outcome, SignIn::Outcome::Refused);
  EXPECT_TRUE(sessions.session(sessions.signIn("carol", "new", "192.0.2.4", now0 + 2).cookieValue, now0 + 3));
}

// Gives each test a fresh database on one of the backends, a running receiver and one incident in
// it. Tests act over HTTP and then look into the database directly to see what was really stored.
class OperatorHTTP : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    database = std::make_unique<testing::TestDatabase>(GetParam());
    // Skipping here leaves `receiver` null and the test body is not run. TearDown still is, where
    // resetting a null pointer does nothing.
    if (!database->skipReason().empty()) GTEST_SKIP() << database->skipReason();
    ServerSettings settings;
    // The receiver gets a pointer to the fixture's own object, so `sessions` must outlive it.
    settings.operators = &sessions;
    receiver = std::make_unique<RunningReceiver>(settings, database.get());
    const int64_t now = std::time(nullptr);
    auto posted = receiver->postJSON(daemonJSON({daemonRecord("OSPF", "00:11:22:33:44:55", now - 60)}));
    // Needed before the query below: with no incident MAX(id) is NULL, which `count` returns as 0
    // from SQLite but throws on from PostgreSQL.
    ASSERT_TRUE(posted && posted->status == 200);
    incident = database->count("SELECT MAX(id) FROM incidents");
  }
  // Stops the receiver while the database and the sessions it uses still exist; the database's
  // destructor then drops its schema.
  void TearDown() override { receiver.reset(); }

  // The session cookie's header after signing in as alice.
  httplib::Headers signedIn() {
    auto answer =
        receiver->client->Post("/api/session", "user=alice&password=s3cret%21", "application/x-www-form-urlencoded");
    EXPECT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer");
    if (!answer) return {};
    const std::string cookie = answer->get_header_value("Set-Cookie");
    // Attributes such as HttpOnly follow the first semicolon and are meant for the browser, which
    // sends back only the name and value.
    return {{"Cookie", cookie.substr(0, cookie.find(';'))}};
  }
  nlohmann::json incidentJSON() {
    auto answer = receiver->client->Get("/api/incident?id=" + std::to_string(incident));
    EXPECT_TRUE(answer && answer->status == 200);
    // Without an answer this yields an empty object, so that the caller's comparisons fail instead
    // of a null result being read.
    return nlohmann::json::parse(answer ? answer->body : "{}");
  }

  // Declared before `receiver`, so it is destroyed after it. The lifetime of 3600 is what the
  // cookie's Max-Age must show, and the password is sent in forms as s3cret%21.
  OperatorSessions sessions{{{"alice", hashOf("s3cret!", "$6$")}}, keyOf(3), 3600};
  std::unique_ptr<testing::TestDatabase> database;
  std::unique_ptr<RunningReceiver> receiver;
  int64_t incident = 0;
};

// The backend becomes the end of the test name, as in /sqlite or /postgresql, so that one of them
// can be picked by a filter.
INSTANTIATE_TEST_SUITE_P(Backends, OperatorHTTP, ::testing::ValuesIn(testing::kBackends),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// Two receivers with the same session key on one database: a session made
// on one holds on the other, and signing out on either ends it on both,
// also for a receiver started afterwards.
TEST_P(OperatorHTTP, SessionsHoldAcrossReceiversSharingTheKeyAndEndOnAll) {
  Result<std::unique_ptr<Store>> first = openStore(database->location());
  Result<std::unique_ptr<Store>> second = openStore(database->location());
  ASSERT_TRUE(first && second);
  // The second store migrates a database the first has already brought up to date, which must
  // succeed as well.
  ASSERT_TRUE((*first)->migrate() && (*second)->migrate());
  // Hashed once for all the objects, since another call would give the same password a different
  // hash.
  const std::vector<OperatorAccount> accounts = {{"alice", hashOf("pw", "$6$")}};
  OperatorSessions one(accounts, keyOf(9), 3600, false, first->get());
  OperatorSessions other(accounts, keyOf(9), 3600, false, second->get());
  // Shares the store with `other` but not the key, which shows that a common database alone does
  // not admit a cookie.
  OperatorSessions otherKey(accounts, keyOf(8), 3600, false, second->get());
  const std::string cookie = one.signIn("alice", "pw", "192.0.2.1", now0).cookieValue;
  ASSERT_TRUE(other.session(cookie, now0 + 1));
  EXPECT_FALSE(otherKey.session(cookie, now0 + 1));
  other.signOut(cookie, now0 + 2);
  EXPECT_FALSE(one.session(cookie, now0 + 3));
  // Made after the sign-out and so without any memory of it: it can know only from the store that
  // the cookie was ended.
  OperatorSessions restarted(accounts, keyOf(9), 3600, false, first->get());
  EXPECT_FALSE(restarted.session(cookie, now0 + 3));
  // Signing out ends one session and not the user, so a new sign-in gets a cookie that holds on
  // the other receivers too.
  const std::string again = restarted.signIn("alice", "pw", "192.0.2.1", now0 + 4).cookieValue;
  EXPECT_TRUE(one.session(again, now0 + 5));
}

TEST_P(OperatorHTTP, ChangesWithoutAValidSessionAnswer401) {
  const std::string id = std::to_string(incident);
  // An expiry far in the future, so that the cookie cannot be refused for its age.
  const httplib::Headers forged = {{"Cookie", "ixsentry_session=00000000000000000000000000000000.9999999999.00"}};
  for (const httplib::Headers& headers : {httplib::Headers{}, forged}) {
    auto& client = *receiver->client;
    EXPECT_EQ(client.Post("/api/incident/ack?id=" + id, headers, "", "text/plain")->status, 401);
    EXPECT_EQ(client.Post("/api/incident/note?id=" + id, headers, "hello", "text/plain")->status, 401);
    EXPECT_EQ(client.Post("/api/silences", headers, R"({"label":"OSPF","end":"1h","reason":"x"})", "application/json")
                  ->status,
              401);
    // There is no silence 1, yet the answer is 401 and not 404: the session is checked before
    // anything is looked up, so the answer tells a stranger nothing about what exists.
    EXPECT_EQ(client.Delete("/api/silences?id=1", headers)->status, 401);
    EXPECT_EQ(client.Post("/incident/ack?id=" + id, headers, "", "application/x-www-form-urlencoded")->status, 401);
  }
  // A 401 alone would not show that nothing was written, so the tables are counted too.
  EXPECT_EQ(database->count("SELECT COUNT(*) FROM incident_remarks"), 0);
  EXPECT_EQ(database->count("SELECT COUNT(*) FROM silences"), 0);

  auto wrong = receiver->client->Post("/api/session", "user=alice&password=wrong", "application/x-www-form-urlencoded");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  EXPECT_FALSE(wrong->has_header("Set-Cookie"));
}

TEST_P(OperatorHTTP, ASignedInOperatorAcknowledgesNotesAndSilences) {
  // Written out instead of calling signedIn(), because the cookie's attributes are checked here
  // and that helper cuts them off.
  auto answer =
      receiver->client->Post("/api/session", "user=alice&password=s3cret%21", "application/x-www-form-urlencoded");
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200) << answer->body;
  const std::string setCookie = answer->get_header_value("Set-Cookie");
  EXPECT_NE(setCookie.find("; HttpOnly"), std::string::npos) << setCookie;
  EXPECT_NE(setCookie.find("; SameSite=Strict"), std::string::npos) << setCookie;
  EXPECT_NE(setCookie.find("; Max-Age=3600"), std::string::npos) << setCookie;
  EXPECT_EQ(setCookie.find("Secure"), std::string::npos) << setCookie;  // plain HTTP
  const httplib::Headers cookie = {{"Cookie", setCookie.substr(0, setCookie.find(';'))}};
  auto& client = *receiver->client;
  const std::string id = std::to_string(incident);

  EXPECT_TRUE(incidentJSON()["acknowledged"].is_null());
  EXPECT_EQ(client.Post("/api/incident/ack?id=" + id, cookie, "", "text/plain")->status, 200);
  // An incident is acknowledged once; a repeat is a conflict, while an unknown incident is not
  // found and a note of nothing but white space is a bad request.
  EXPECT_EQ(client.Post("/api/incident/ack?id=" + id, cookie, "", "text/plain")->status, 409);
  EXPECT_EQ(client.Post("/api/incident/ack?id=999999", cookie, "", "text/plain")->status, 404);
  EXPECT_EQ(client.Post("/api/incident/note?id=" + id, cookie, "  \n", "text/plain")->status, 400);
  EXPECT_EQ(client.Post("/api/incident/note?id=" + id, cookie, "member called back", "text/plain")->status, 200);
  nlohmann::json shown = incidentJSON();
  // No request named alice, so the name here and in the note can come only from the session.
  EXPECT_EQ(shown["acknowledged"]["by"], "alice");
  // Exactly one, so the blank note was not stored.
  ASSERT_EQ(shown["notes"].size(), 1u);
  EXPECT_EQ(shown["notes"][0]["author"], "alice");
  EXPECT_EQ(shown["notes"][0]["text"], "member called back");
  EXPECT_EQ(shown["events"].back()["event"], "note");
  EXPECT_EQ(shown["silenced"], false);

  // Each body has one thing wrong and is otherwise complete, so the reason given belongs to that
  // check. The MAC address fails on "GG", which is not hexadecimal, and "[]" is valid JSON but no
  // object.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"end":"1h","reason":"x"})", "a silence needs at least one of"},
      {R"({"label":"OSPF","reason":"x"})", "end is missing"},
      {R"({"label":"OSPF","end":"1h"})", "a silence needs a reason"},
      {R"({"mac":"00:11:22:33:44:GG","end":"1h","reason":"x"})", "mac is not"},
      {R"({"label":"OSPF","start":"2030-01-01T00:00:00Z","end":"2029-01-01T00:00:00Z","reason":"x"})",
       "end is not after start"},
      {R"({"asn":[1],"end":"1h","reason":"x"})", "asn is neither"},
      {"[]", "the body is not a JSON object"},
  };
  for (const auto& [body, reason] : refused) {
    auto added = client.Post("/api/silences", cookie, body, "application/json");
    ASSERT_TRUE(added);
    EXPECT_EQ(added->status, 400) << body;
    EXPECT_TRUE(added->body.starts_with(reason)) << body << ": " << added->body;
  }
  // The address and label are those of the record posted in SetUp, and the exchange is read from
  // the database, so the silence covers the fixture's incident. The exchange goes in unquoted, as
  // a JSON number.
  auto added = client.Post("/api/silences", cookie,
                           R"({"exchange":)" + std::to_string(database->count("SELECT exchange_id FROM incidents")) +
                               R"(,"mac":"00:11:22:33:44:55","label":"OSPF","end":"2h","reason":"known"})",
                           "application/json");
  ASSERT_TRUE(added);
  ASSERT_EQ(added->status, 201) << added->body;
  const int64_t silence = nlohmann::json::parse(added->body)["id"];
  shown = incidentJSON();
  // The incident was there before the silence, so a new silence must also reach incidents already
  // recorded.
  EXPECT_EQ(shown["silenced"], true);
  ASSERT_EQ(shown["silences"].size(), 1u);
  EXPECT_EQ(shown["silences"][0]["id"], silence);
  auto listed = client.Get("/api/silences");
  ASSERT_TRUE(listed);
  nlohmann::json silences = nlohmann::json::parse(listed->body)["silences"];
  ASSERT_EQ(silences.size(), 1u);
  EXPECT_EQ(silences[0]["state"], "active");
  EXPECT_EQ(silences[0]["author"], "alice");
  auto metrics = client.Get("/metrics");
  ASSERT_TRUE(metrics);
  // The search stops at the label's name, so the test depends neither on the exchange's name nor
  // on the metric's value.
  EXPECT_NE(metrics->body.find("ixsentry_receiver_acknowledged_incidents{exchange="), std::string::npos);
  EXPECT_NE(metrics->body.find("ixsentry_receiver_silenced_incidents{exchange="), std::string::npos);

  EXPECT_EQ(client.Delete("/api/silences?id=" + std::to_string(silence), cookie)->status, 200);
  // A silence can be removed once; the second attempt finds none to remove.
  EXPECT_EQ(client.Delete("/api/silences?id=" + std::to_string(silence), cookie)->status, 404);
  EXPECT_EQ(incidentJSON()["silenced"], false);

  // Signed out, the same cookie changes nothing.
  EXPECT_EQ(client.Delete("/api/session", cookie)->status, 200);
  // The cookie is sent again unchanged, as a copy kept elsewhere would be, and the session has
  // ended on the server.
  EXPECT_EQ(client.Post("/api/incident/note?id=" + id, cookie, "again", "text/plain")->status, 401);
}

TEST_P(OperatorHTTP, ACrossSiteFormPostWithAValidCookieIsRefused) {
  const httplib::Headers cookie = signedIn();
  ASSERT_FALSE(cookie.empty());
  const std::string path = "/incident/note?id=" + std::to_string(incident);
  // A "same-site" request comes from another host under the same domain. SameSite=Strict does not
  // hold the cookie back from those, so the receiver has to refuse them by this header.
  const httplib::Headers crossSite[] = {
      {{"Origin", "https://attacker.example"}},
      {{"Sec-Fetch-Site", "cross-site"}},
      {{"Sec-Fetch-Site", "same-site"}},
  };
  // Taken by value, because the valid cookie is added to each set: the refusal must come from
  // where the request started and not from a missing session.
  for (httplib::Headers headers : crossSite) {
    headers.insert(cookie.begin(), cookie.end());
    auto answer = receiver->client->Post(path, headers, "text=pwned", "application/x-www-form-urlencoded");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 403);
  }
  // Under a name that is not the receiver's own, as after DNS rebinding.
  httplib::Headers rebound = cookie;
  // No Origin or Sec-Fetch-Site is sent here, so only the host name can be the reason, and the
  // status is 421 instead of 403.
  rebound.emplace("Host", "attacker.example");
  auto answer = receiver->client->Post(path, rebound, "text=pwned", "application/x-www-form-urlencoded");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 421);
  EXPECT_EQ(database->count("SELECT COUNT(*) FROM incident_remarks"), 0);

  // From the receiver's own page it goes through, back to the incident.
  httplib::Headers own = cookie;
  // The port is part of an origin, so it has to be the one this receiver listens on.
  own.emplace("Origin", "http://127.0.0.1:" + std::to_string(receiver->port));
  answer = receiver->client->Post(path, own, "text=on+it%21", "application/x-www-form-urlencoded");
  ASSERT_TRUE(answer);
  // After a 303 the browser fetches the incident with GET, so reloading the page does not post the
  // note again.
  EXPECT_EQ(answer->status, 303);
  EXPECT_EQ(answer->get_header_value("Location"), "/incident?id=" + std::to_string(incident));
  // Form decoding has turned the plus into a space and %21 into an exclamation mark.
  EXPECT_EQ(incidentJSON()["notes"][0]["text"], "on it!");
}

TEST_P(OperatorHTTP, TheSignInPageLeadsOnlyToThisReceiversPages) {
  // Only a path on this receiver is followed; the rest fall back to /incidents. "//host" names
  // another host without a scheme, and browsers drop a tab and read a backslash as a slash, so
  // "/", tab, "/host" and "/\host" would lead to the same place.
  const std::pair<std::string, std::string> cases[] = {
      {"%2Fincident%3Fid%3D7", "/incident?id=7"}, {"https%3A%2F%2Fattacker.example%2F", "/incidents"},
      {"%2F%2Fattacker.example", "/incidents"},   {"%2F%09%2Fattacker.example", "/incidents"},
      {"%2F%5Cattacker.example", "/incidents"},
  };
  for (const auto& [next, location] : cases) {
    // Every sign-in succeeds, so the address is never slowed.
    auto answer = receiver->client->Post("/signin", "user=alice&password=s3cret%21&next=" + next,
                                         "application/x-www-form-urlencoded");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 303) << next;
    EXPECT_EQ(answer->get_header_value("Location"), location) << next;
  }
  // Kept to the end, because a failure slows the address for the sign-ins that follow.
  auto refused =
      receiver->client->Post("/signin", "user=alice&password=nope&next=%2F", "application/x-www-form-urlencoded");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_NE(refused->body.find("wrong user name or password"), std::string::npos);
  // The page shown again must not repeat the password that was typed.
  EXPECT_EQ(refused->body.find("nope"), std::string::npos);
}

}  // namespace
}  // namespace ixsentry::receiver
