// Each exchange's own policy: the file as an operator writes it (and the
// line a mistake is on), and what it does to incidents and member notices
// in SQLite and PostgreSQL.
#include "receiver/store/exchange_policy.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "receiver/notify/notify_test_support.h"

namespace ixsentry::receiver {
namespace {

using namespace testing;

// The policy texts below allow LLDP from this address; the router's address is in none of them, so
// it passes only where a rule names no MAC.
constexpr const char* switchMAC = "02:00:5e:00:53:01";
constexpr const char* routerMAC = "02:00:5e:00:53:77";

// A text that fails to parse fails the test without ending it, and the caller goes on with an
// empty policy. The error is read only on failure, when there is one.
ExchangePolicy parsed(const std::string& text) {
  Result<ExchangePolicy> policy = parseExchangePolicy(text);
  EXPECT_TRUE(policy) << policy.error().message;
  return policy ? *policy : ExchangePolicy{};
}

TEST(ExchangePolicyFile, SectionsAddAllowedLabelsAndReplaceTheRest) {
  // Lines before the first "exchange" hold for every exchange, and those after it for that
  // section. The label in lower case and the MAC with dashes and capitals must match the usual
  // spelling in the lookups below.
  const ExchangePolicy policy = parsed(
      "# everywhere\n"
      "quiet 12h\n"
      "allow lldp from 02-00-5E-00-53-01\n"
      "notify-member STP\n"
      "\n"
      "exchange 3814\n"
      "allow IEEE 802.1Q\n"
      "allow LLDP from 02:00:5e:00:53:02\n"
      "quiet 2d\n"
      "notify-member none\n"
      "exchange Example IX Berlin\n"
      "reopen 1d\n");
  // The last two arguments are the quiet and reopen periods used where the file gives none. They
  // differ from each other and from the file's periods, so a result shows its source: no line sets
  // reopen for 3814, which leaves 200.
  const ExchangeRules tagged = policy.rulesFor(3814, std::nullopt, 100, 200);
  EXPECT_EQ(tagged.quietSeconds, 2 * 86400);
  EXPECT_EQ(tagged.reopenSeconds, 200);
  // An allow line without "from" covers any MAC. The LLDP checks then need both the file's own
  // address and the section's, since a section adds to the allowed list.
  EXPECT_TRUE(tagged.allows("IEEE 802.1Q", routerMAC));
  EXPECT_TRUE(tagged.allows("LLDP", switchMAC));
  EXPECT_TRUE(tagged.allows("LLDP", "02:00:5e:00:53:02"));
  EXPECT_FALSE(tagged.allows("LLDP", routerMAC));
  EXPECT_FALSE(tagged.notifiesMember("STP"));

  // Named by the member export's name; the id alone does not find it.
  const ExchangeRules berlin = policy.rulesFor(3815, std::string("Example IX Berlin"), 100, 200);
  // The section sets only reopen, so quiet comes from the file's 12h and member notices from its
  // STP line; the 802.1Q rule belongs to 3814 and must not leak in here.
  EXPECT_EQ(berlin.quietSeconds, 12 * 3600);
  EXPECT_EQ(berlin.reopenSeconds, 86400);
  EXPECT_FALSE(berlin.allows("IEEE 802.1Q", routerMAC));
  EXPECT_TRUE(berlin.notifiesMember("STP"));
  EXPECT_FALSE(berlin.notifiesMember("LLDP"));
  EXPECT_EQ(policy.rulesFor(3815, std::nullopt, 100, 200).reopenSeconds, 200);

  // The candidates are the file's 12h and the 2d of 3814. The 100 passed in is smaller but does
  // not count, because the file sets a quiet period for everywhere.
  EXPECT_EQ(policy.shortestQuiet(100), 12 * 3600);
  // Without a file line, every label notifies and the options' periods hold.
  const ExchangeRules plain = parsed("exchange 1\n").rulesFor(2, std::nullopt, 100, 200);
  EXPECT_EQ(plain.quietSeconds, 100);
  EXPECT_TRUE(plain.notifiesMember("anything"));
  EXPECT_TRUE(plain.allowed.empty());
}

TEST(ExchangePolicyFile, ABadLineIsRefusedWithItsNumber) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"allow LLDPP\n", "line 1: no label \"LLDPP\""},
      {"# a comment\n\nexchange 3814\nallow LLDP from 02:00:5e:00:53\n", "line 4: \"02:00:5e:00:53\" is not a MAC"},
      {"allow LLDP from\n", "line 1: \"from\" wants one or more MACs"},
      {"exchange 3814\nquiet soon\n", "line 2: quiet wants a duration"},
      {"reopen 0d\n", "line 1: reopen wants a duration"},
      {"exchange\n", "line 1: \"exchange\" wants an exchange LAN id or name"},
      {"exchange 3814\nexchange 3814\n", "line 2: exchange 3814 is given twice"},
      {"notify-member STP\nnotify-member none\n", "line 2: \"notify-member none\" beside labels"},
      {"deny STP\n", "line 1: unknown line \"deny\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<ExchangePolicy> policy = parseExchangePolicy(c.text);
    // Fatal, because the next line reads the error, which a policy that parsed does not have.
    ASSERT_FALSE(policy);
    EXPECT_TRUE(policy.error().message.starts_with(c.error)) << policy.error().message;
  }
}

TEST(ExchangePolicyFile, TheShippedExamplesAreValid) {
  for (const char* name : {"tagged-ports.policy", "own-lldp.policy", "member-notices.policy"}) {
    SCOPED_TRACE(name);
    std::ifstream file(std::string(IXSENTRY_SOURCE_DIR) + "/packaging/policy/" + name);
    // A file that did not open would be read as empty text, and the parse below would then say
    // nothing about the example.
    ASSERT_TRUE(file);
    std::ostringstream text;
    text << file.rdbuf();
    Result<ExchangePolicy> policy = parseExchangePolicy(text.str());
    EXPECT_TRUE(policy) << policy.error().message;
  }
}

class ExchangePolicyStoreTest : public NotifyFixture {
 protected:
  // Every exchange gets the same `name`, whatever its id; without one, a section headed by a name
  // matches nothing. The function keeps its own copy of `name`, as the store calls it after this
  // method has returned.
  void usePolicy(const std::string& text, std::optional<std::string> name = std::nullopt) {
    IncidentPolicy policy{day, 7 * day};
    policy.exchanges = std::make_shared<const ExchangePolicy>(parsed(text));
    policy.exchangeName = [name](int64_t) { return name; };
    store->setIncidentPolicy(policy);
  }
  std::vector<Incident> incidents() {
    // An empty filter. The check below cannot be an ASSERT, which needs a function returning void,
    // so a failed read gives an empty list.
    Result<std::vector<Incident>> found = store->incidents({});
    EXPECT_TRUE(found) << found.error().message;
    return found ? *found : std::vector<Incident>{};
  }
};

INSTANTIATE_TEST_SUITE_P(Backends, ExchangePolicyStoreTest, ::testing::ValuesIn(kBackends),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST_P(ExchangePolicyStoreTest, AllowedLabelsOpenNothingButAreStoredAndCounted) {
  // Named as the member export names exchange LAN 3814.
  usePolicy("exchange Example IX\nallow IEEE 802.1Q\nallow LLDP from 02:00:5e:00:53:01\n", "Example IX");
  // With an address for the NOC, an opened incident would queue a notice, so the empty outbox
  // below means that none opened.
  NotificationRouting routing;
  routing.nocMail = "noc@ix.example";
  store->setNotificationRouting(routing);
  ASSERT_TRUE(put({memberFrame(routerMAC, "IEEE 802.1Q", day0, 64500), memberFrame(switchMAC, "LLDP", day0, 64500),
                   memberFrame(switchMAC, "LLDP", day0 + minute, 64500)}));
  EXPECT_TRUE(incidents().empty());
  EXPECT_EQ(database->count("SELECT COUNT(*) FROM frames"), 3);
  EXPECT_EQ(database->count("SELECT COUNT(*) FROM notification_outbox"), 0);
  Result<std::vector<Offender>> offenders = store->offenders(std::nullopt, day0 - hour, day0 + hour);
  ASSERT_TRUE(offenders) << offenders.error().message;
  // Three frames make two offenders: the router with its tagged frame, and the switch with its two
  // LLDP frames counted together.
  EXPECT_EQ(offenders->size(), 2u);

  // LLDP from a member's router still opens an incident, of its frames alone.
  ASSERT_TRUE(put({memberFrame(routerMAC, "LLDP", day0 + 2 * minute, 64500),
                   memberFrame(switchMAC, "LLDP", day0 + 2 * minute, 64500)}));
  const std::vector<Incident> opened = incidents();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].label, "LLDP");
  // The switch's LLDP frame came in the same batch with the same label and time, yet it is not
  // counted. The opening time is likewise the router's frame at two minutes, not the allowed LLDP
  // at day0.
  EXPECT_EQ(opened[0].frames, 1);
  EXPECT_EQ(opened[0].opened, day0 + 2 * minute);
  EXPECT_EQ(database->count("SELECT COUNT(*) FROM incident_macs"), 1);

  // Another exchange LAN has no such rule.
  ReceivedFrame elsewhere = memberFrame(routerMAC, "IEEE 802.1Q", day0 + 3 * minute, 64500);
  elsewhere.exchangeId = 3815;
  // Replaces the policy before the frame is put, as the rules apply while frames are stored. With
  // no name for the exchange, the section no longer matches and the tagged frame opens the second
  // incident.
  usePolicy("exchange Example IX\nallow IEEE 802.1Q\n", std::nullopt);
  ASSERT_TRUE(put({elsewhere}));
  EXPECT_EQ(incidents().size(), 2u);
}

TEST_P(ExchangePolicyStoreTest, LabelsKeptFromMembersReachOnlyTheNOC) {
  // Naming one label leaves out all others for members, so MDNS is the label kept from them here.
  usePolicy("notify-member STP\n");
  NotificationRouting routing;
  routing.nocMail = "noc@ix.example";
  routing.memberContacts = [](int64_t) { return std::vector<std::string>{"noc@member.example"}; };
  store->setNotificationRouting(routing);
  // One MAC and one member, but two labels, so two incidents that differ in nothing else.
  ASSERT_TRUE(put({memberFrame(routerMAC, "STP", day0, 64500), memberFrame(routerMAC, "MDNS", day0, 64500)}));
  ASSERT_TRUE(store->queueMemberNotifications(day0 + hour));
  // Flattens the outbox rows of a label's incident to "event/audience" in the order read, so the
  // comparisons below check order as well as content.
  const auto audiences = [this](const std::string& label) {
    std::vector<std::string> out;
    for (const OutboxEntry& row : outbox(incidentOf(label))) out.push_back(row.event + "/" + row.audience);
    return out;
  };
  // The NOC's row is queued when the frame is put, the member's by the later call for incidents
  // that persist. The policy touches only the second, so MDNS keeps its NOC row.
  EXPECT_EQ(audiences("STP"), (std::vector<std::string>{"opened/noc", "persisting/member"}));
  EXPECT_EQ(audiences("MDNS"), (std::vector<std::string>{"opened/noc"}));
}

TEST_P(ExchangePolicyStoreTest, EachExchangeResolvesAndReopensByItsOwnPeriods) {
  usePolicy("quiet 2h\nreopen 1h\nexchange 3815\nquiet 30m\n");
  ReceivedFrame other = memberFrame(routerMAC, "OSPF", day0, 64500);
  other.exchangeId = 3815;
  ASSERT_TRUE(put({memberFrame(routerMAC, "OSPF", day0, 64500), other}));
  // An hour on, only 3815's incident (quiet for 30 minutes) resolved, at its
  // last frame plus its own quiet period.
  Result<int64_t> swept = store->resolveQuietIncidents(day0 + hour);
  ASSERT_TRUE(swept) << swept.error().message;
  EXPECT_EQ(*swept, 1);
  // Holds one incident per exchange, which is enough while each has just one; a later one would
  // overwrite it.
  std::map<int64_t, Incident> byExchange;
  for (const Incident& incident : incidents()) byExchange[incident.exchangeId] = incident;
  EXPECT_EQ(byExchange[3815].state, IncidentState::Resolved);
  EXPECT_EQ(byExchange[3815].resolved, day0 + 30 * minute);
  EXPECT_EQ(byExchange[3814].state, IncidentState::Open);
  // 3814's resolves after two hours; a relapse two hours later is past the
  // reopen hour and opens a new incident, while 3815's relapse within the
  // hour (its section keeps the file's reopen) reopens its incident.
  ASSERT_TRUE(store->resolveQuietIncidents(day0 + 3 * hour));
  // 3815's incident resolved at 30 minutes, so a frame at 80 minutes is a relapse after 50, inside
  // the hour. It arrives after the sweep at three hours, so the gap is measured by capture time.
  other.captured.unixSeconds = day0 + 80 * minute;
  ASSERT_TRUE(put({memberFrame(routerMAC, "OSPF", day0 + 4 * hour + minute, 64500), other}));
  // Counted in a loop, since 3814 now has two incidents: the first resolved at two hours, and the
  // frame at four hours and a minute came too late to reopen it.
  std::vector<Incident> all = incidents();
  int64_t on3814 = 0, reopened3815 = 0;
  for (const Incident& incident : all) {
    if (incident.exchangeId == 3814) ++on3814;
    if (incident.exchangeId == 3815) reopened3815 += incident.reopenCount;
  }
  EXPECT_EQ(on3814, 2);
  EXPECT_EQ(reopened3815, 1);
}

}  // namespace
}  // namespace ixsentry::receiver
