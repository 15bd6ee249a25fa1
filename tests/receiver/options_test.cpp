// The receiver's command line.
#include "receiver/receiver_options.h"

#include <gtest/gtest.h>

#include <fstream>

#include "receiver/test_database.h"

namespace ixsentry::receiver {
namespace {

CommandLine<ReceiverOptions> parse(std::vector<const char*> arguments) {
  arguments.insert(arguments.begin(), "ixsentry-receiver");
  return parseReceiverOptions(static_cast<int>(arguments.size()), arguments.data());
}

// The options of a command line that must parse to a run.
ReceiverOptions parsedRun(std::vector<const char*> arguments) {
  CommandLine<ReceiverOptions> parsed = parse(std::move(arguments));
  if (!parsed)
    ADD_FAILURE() << parsed.error().message;
  else if (!std::holds_alternative<ReceiverOptions>(*parsed))
    ADD_FAILURE() << "help requested";
  else
    return std::get<ReceiverOptions>(*parsed);
  return {};
}

TEST(ReceiverOptions, DefaultsAreLoopbackOnly) {
  ReceiverOptions options = parsedRun({});
  EXPECT_EQ(options.listenHost, "127.0.0.1");
  EXPECT_EQ(options.listenPort, 9990);
  EXPECT_EQ(options.keepDays, 30);
  EXPECT_EQ(options.keepHistoryDays, 400);
  EXPECT_EQ(options.incidentQuietSeconds, 86400);
  EXPECT_EQ(options.incidentReopenSeconds, 7 * 86400);
  EXPECT_EQ(options.maxBodyBytes, 64u * 1024 * 1024);
  ASSERT_EQ(options.allowFrom.size(), 2u);
  EXPECT_TRUE(options.allowFrom[0].contains(*IPAddress::parse("127.0.0.1")));
  EXPECT_TRUE(options.allowFrom[1].contains(*IPAddress::parse("::1")));
  EXPECT_FALSE(options.allowFrom[0].contains(*IPAddress::parse("192.0.2.1")));
}

TEST(ReceiverOptions, ValuesInBothSpellings) {
  ReceiverOptions options =
      parsedRun({"--listen", "[::]:8080", "--db=postgresql://u:p@h/db", "--allow-from", "192.0.2.0/24,2001:db8::1",
                 "--keep-days=7", "--max-body", "1000", "--ixf", "/etc/members.json", "--keep-history-days", "90",
                 "--incident-quiet", "90m", "--incident-reopen=2d"});
  EXPECT_EQ(options.listenHost, "::");
  EXPECT_EQ(options.listenPort, 8080);
  EXPECT_EQ(options.db, "postgresql://u:p@h/db");
  ASSERT_EQ(options.allowFrom.size(), 2u);
  EXPECT_EQ(options.allowFrom[1].length, 128) << "a bare address stands for itself";
  EXPECT_EQ(options.keepDays, 7);
  EXPECT_EQ(options.maxBodyBytes, 1000u);
  EXPECT_EQ(options.ixfFile, "/etc/members.json");
  EXPECT_EQ(options.keepHistoryDays, 90);
  EXPECT_EQ(options.incidentQuietSeconds, 90 * 60);
  EXPECT_EQ(options.incidentReopenSeconds, 2 * 86400);
}

TEST(ReceiverOptions, NamesPublicURLAndTLS) {
  ReceiverOptions options =
      parsedRun({"--host", "sentry.ix.example", "--host=sentry", "--allow-from", "fe80::/10", "--public-url",
                 "https://sentry.ix.example:8443/receiver/", "--tls-cert", "/etc/c.pem", "--tls-key", "/etc/k.pem"});
  EXPECT_EQ(options.hostNames, (std::vector<std::string>{"sentry.ix.example", "sentry"}));
  EXPECT_EQ(publicURLHost(options.publicURL), "sentry.ix.example");
  EXPECT_EQ(publicURLHost("http://[2001:db8::1]:80/"), "2001:db8::1");
  EXPECT_EQ(options.tlsCertFile, "/etc/c.pem");
  EXPECT_EQ(options.tlsKeyFile, "/etc/k.pem");
  EXPECT_TRUE(options.allowFrom[0].contains(*IPAddress::parse("fe80::1")));
}

TEST(ReceiverOptions, EvidenceKeyAndLifetime) {
  ReceiverOptions defaults = parsedRun({"--db", "/srv/ixsentry/receiver.db"});
  EXPECT_EQ(defaults.evidenceDays, 14);
  EXPECT_EQ(evidenceKeyPath(defaults), "/srv/ixsentry/evidence.key") << "next to the SQLite database";
  EXPECT_EQ(evidenceKeyPath(parsedRun({"--db", "receiver.db"})), "evidence.key");
  EXPECT_EQ(evidenceKeyPath(parsedRun({"--db", "postgresql://u:p@h/db"})), "/var/lib/ixsentry-receiver/evidence.key");

  ReceiverOptions given = parsedRun({"--evidence-key", "/etc/ixsentry/evidence.key", "--evidence-days=30"});
  EXPECT_EQ(evidenceKeyPath(given), "/etc/ixsentry/evidence.key");
  EXPECT_EQ(given.evidenceDays, 30);
}

TEST(ReceiverOptions, BadValuesAreErrorsAndHelpIsHelp) {
  for (std::vector<const char*> bad : std::vector<std::vector<const char*>>{
           {"--listen", "9990"},
           {"--listen", "localhost:9990"},
           {"--listen", "::1:9990"},
           {"--listen", "127.0.0.1:70000"},
           {"--allow-from", "10.0.0.0/33"},
           {"--allow-from", ""},
           {"--allow-from", "10.0.0.0/8,"},
           {"--keep-days", "0"},
           {"--keep-days", "x"},
           {"--max-body", "-1"},
           {"--keep-history-days", "0"},
           {"--incident-quiet", "24"},
           {"--incident-quiet", "0h"},
           {"--incident-reopen", "1w"},
           {"--incident-reopen", "h"},
           {"--db"},
           {"--bogus", "1"},
           {"--host", ""},
           {"--host", "a/b"},
           {"--public-url", "sentry.example"},
           {"--public-url", "ftp://sentry.example/"},
           {"--public-url", "https://u:p@h/"},
           {"--evidence-key", ""},
           {"--evidence-days", "0"},
           {"--evidence-days", "2w"},
           {"--tls-cert", "/etc/c.pem"},
           {"--tls-key", "/etc/k.pem"},
           {"--smtp", "http://mail.example"},
           {"--smtp", "smtp://mail.example"},
           {"--mail-from", "sentry@ix.example"},
           {"--mail-from", "Sentry <s@ix.example>"},
           {"--noc-email", "noc@ix.example"},
           {"--smtp", "smtp://m", "--mail-from", "s@x", "--noc-email", "a@x,b@x\r\nBcc: c@x"},
           {"--smtp", "smtp://m", "--mail-from", "s@x", "--noc-email", "a@x,"},
           {"--webhook", "hooks.example/x"},
           {"--member-notify-after", "30"},
           {"--member-renotify", "0d"},
           {"--notify-retry", "1w"},
           {"stray"}}) {
    CommandLine<ReceiverOptions> parsed = parse(bad);
    ASSERT_FALSE(parsed.has_value()) << bad[0];
    EXPECT_FALSE(parsed.error().message.empty());
  }
  for (const char* help : {"--help", "-h", "-help"}) {
    CommandLine<ReceiverOptions> parsed = parse({"--keep-days", "7", help, "--bogus"});
    ASSERT_TRUE(parsed.has_value()) << help;
    EXPECT_TRUE(std::holds_alternative<HelpRequested>(*parsed)) << help;
  }
}

TEST(ReceiverOptions, NotificationChannelsAndPeriods) {
  ReceiverOptions defaults = parsedRun({});
  EXPECT_EQ(defaults.memberNotifyAfterSeconds, 30 * 60);
  EXPECT_EQ(defaults.memberRenotifySeconds, 7 * 86400);
  EXPECT_EQ(defaults.notifyRetrySeconds, 60);
  EXPECT_EQ(defaults.sweepIntervalSeconds, 60);
  ReceiverOptions options =
      parsedRun({"--smtp", "smtps://user:pw@mail.ix.example:465", "--mail-from", "sentry@ix.example", "--noc-email",
                 "noc@ix.example,oncall@ix.example", "--webhook", "https://hooks.example/a",
                 "--webhook=https://u:p@h.example/b", "--member-contacts", "/etc/contacts.csv", "--member-notify-after",
                 "45m", "--member-renotify", "3d", "--notify-retry", "5s", "--sweep-interval", "10s"});
  EXPECT_EQ(options.smtpURL, "smtps://user:pw@mail.ix.example:465");
  EXPECT_EQ(options.nocEmails, (std::vector<std::string>{"noc@ix.example", "oncall@ix.example"}));
  EXPECT_EQ(options.webhooks, (std::vector<std::string>{"https://hooks.example/a", "https://u:p@h.example/b"}));
  EXPECT_EQ(options.memberContactsFile, "/etc/contacts.csv");
  EXPECT_EQ(options.memberNotifyAfterSeconds, 45 * 60);
  EXPECT_EQ(options.memberRenotifySeconds, 3 * 86400);
  EXPECT_EQ(options.notifyRetrySeconds, 5);
  EXPECT_EQ(options.sweepIntervalSeconds, 10);
}

// The address-resolution thresholds: the sensor's defaults, whole numbers
// from 1, refused as every count option is.
TEST(ReceiverOptions, NeighbourThresholds) {
  ReceiverOptions defaults = parsedRun({});
  EXPECT_EQ(std::tuple(defaults.arpStorm, defaults.ndStorm, defaults.deadQueryThreshold),
            std::tuple(uint64_t{4000}, uint64_t{4000}, uint64_t{60}));
  ReceiverOptions given = parsedRun({"--arp-storm", "50", "--nd-storm=70", "--dead-query-threshold", "1"});
  EXPECT_EQ(std::tuple(given.arpStorm, given.ndStorm, given.deadQueryThreshold),
            std::tuple(uint64_t{50}, uint64_t{70}, uint64_t{1}));
  struct Case {
    const char* option;
    const char* value;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"--arp-storm", "0", "--arp-storm wants a whole number of frames, at least 1"},
           {"--arp-storm", "-5", "--arp-storm wants a whole number of frames, at least 1"},
           {"--nd-storm", "many", "--nd-storm wants a whole number of frames, at least 1"},
           {"--nd-storm", "10k", "--nd-storm wants a whole number of frames, at least 1"},
           {"--nd-storm", "", "--nd-storm wants a whole number of frames, at least 1"},
           {"--dead-query-threshold", "0", "--dead-query-threshold wants a whole number of queries, at least 1"},
           {"--dead-query-threshold", "2.5", "--dead-query-threshold wants a whole number of queries, at least 1"},
           {"--dead-query-threshold", "99999999999999999999999",
            "--dead-query-threshold wants a whole number of queries, at least 1"},
       }) {
    CommandLine<ReceiverOptions> parsed = parse({c.option, c.value});
    ASSERT_FALSE(parsed.has_value()) << c.option << " " << c.value;
    EXPECT_EQ(parsed.error().message, c.message);
  }
}

TEST(ReceiverOptions, ErrorsNeverRepeatTheDatabaseURL) {
  CommandLine<ReceiverOptions> parsed = parse({"--db", "postgresql://u:s3cret@h/db", "--keep-days", "0"});
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().message.find("s3cret"), std::string::npos);
}

// Secrets kept off the command line, in files as systemd's LoadCredential=
// leaves them: the first line, its line end removed.
TEST(ReceiverOptions, SecretsComeFromFiles) {
  testing::TempDir dir;
  const auto file = [&dir](const std::string& name, const std::string& text) {
    const std::string path = dir.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  };
  const std::string db = file("db", "postgresql://u:file-secret@h/db\nsecond line\n");
  const std::string password = file("password", "p@ss word\r\n");
  const std::string hook = file("hook", "https://hooks.example/T0/B1?token=2");
  ReceiverOptions options = parsedRun({"--db-file", db.c_str(), "--smtp", "smtp://user@mail.ix.example", "--mail-from",
                                       "sentry@ix.example", "--smtp-password-file", password.c_str(), "--webhook",
                                       "https://hooks.example/a", "--webhook-file", hook.c_str()});
  EXPECT_EQ(options.db, "postgresql://u:file-secret@h/db");
  EXPECT_EQ(options.smtpURL, "smtp://user@mail.ix.example");
  EXPECT_EQ(options.smtpPassword, "p@ss word");
  EXPECT_EQ(options.webhooks,
            (std::vector<std::string>{"https://hooks.example/a", "https://hooks.example/T0/B1?token=2"}));
  EXPECT_TRUE(options.secretsOnCommandLine.empty());
  EXPECT_EQ(parsedRun({"--db-file", db.c_str(), "--db", "/srv/r.db"}).db, "/srv/r.db") << "the last one wins";

  // Unreadable, empty or unusable: an option error naming the option and
  // the file, never what the file holds.
  const std::string empty = file("empty", "\n");
  const std::string notURL = file("not-a-url", "hooks.example/file-secret");
  const std::string missing = dir.path() + "/missing";
  struct Case {
    std::vector<const char*> arguments;
    std::string option;
    std::string path;
  };
  for (const Case& c : std::vector<Case>{
           {{"--db-file", missing.c_str()}, "--db-file", missing},
           {{"--db-file", empty.c_str()}, "--db-file", empty},
           {{"--db-file", dir.path().c_str()}, "--db-file", dir.path()},
           {{"--webhook-file", notURL.c_str()}, "--webhook-file", notURL},
           {{"--smtp", "smtp://user@m", "--mail-from", "s@x", "--smtp-password-file", missing.c_str()},
            "--smtp-password-file",
            missing},
           {{"--smtp", "smtp://m", "--mail-from", "s@x", "--smtp-password-file", password.c_str()},
            "--smtp-password-file",
            ""},
       }) {
    CommandLine<ReceiverOptions> parsed = parse(c.arguments);
    ASSERT_FALSE(parsed.has_value()) << c.option << " " << c.path;
    const std::string& message = parsed.error().message;
    EXPECT_TRUE(message.starts_with(c.option)) << message;
    EXPECT_NE(message.find(c.path), std::string::npos) << message;
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
  }
}

// A secret given on the command line is named (once per option) so that the
// receiver can warn of it; the options keep working as they did.
TEST(ReceiverOptions, SecretsOnTheCommandLineAreNamed) {
  struct Case {
    std::vector<const char*> arguments;
    std::vector<std::string> named;
  };
  for (const Case& c : std::vector<Case>{
           {{"--db", "postgresql://u:pw@h/db"}, {"--db"}},
           {{"--db", "postgresql://u@h/db?sslmode=require&password=pw"}, {"--db"}},
           {{"--db", "postgresql://u@h/db"}, {}},
           {{"--db", "/srv/with:colon@at.db"}, {}},
           {{"--smtp", "smtps://user:pw@m", "--mail-from", "s@x"}, {"--smtp"}},
           {{"--smtp", "smtps://user@m", "--mail-from", "s@x"}, {}},
           {{"--webhook", "https://h.example/hook?token=t", "--webhook", "https://u:p@h.example/"}, {"--webhook"}},
           {{"--webhook", "https://h.example/hook"}, {}},
           {{"--webhook", "https://h.example/x?t=1", "--db", "postgres://u:pw@h/db"}, {"--webhook", "--db"}},
       }) {
    EXPECT_EQ(parsedRun(c.arguments).secretsOnCommandLine, c.named) << c.arguments[1];
  }
}

}  // namespace
}  // namespace ixsentry::receiver
