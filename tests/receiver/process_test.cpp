// The ixsentry-receiver program as an operator runs it: command line, start,
// SIGHUP reloading the member export, SIGTERM stopping cleanly.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <regex>

#include "exchanges/exchange_table.h"
#include "receiver/receiver_test_support.h"
#include "wire/neighbour_document.h"

namespace ixsentry::receiver {
namespace {

const std::string program = std::string(IXSENTRY_BINARY_DIR) + "/src/receiver/ixsentry-receiver";

struct Child {
  pid_t pid = -1;
  int stderrFd = -1;
  std::string seen;

  explicit Child(std::vector<std::string> arguments) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid = fork();
    if (pid == 0) {
      dup2(pipeFds[1], 2);
      dup2(pipeFds[1], 1);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      for (std::string& argument : arguments) argv.push_back(argument.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(pipeFds[1]);
    stderrFd = pipeFds[0];
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    close(stderrFd);
  }
  // Reads output until `pattern` matches it or 10 seconds pass.
  std::smatch waitFor(const std::regex& pattern) {
    std::smatch match;
    for (int waited = 0; waited < 100 && !std::regex_search(seen, match, pattern); ++waited) {
      pollfd p{stderrFd, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char buffer[4096];
        ssize_t n = read(stderrFd, buffer, sizeof buffer);
        if (n > 0) seen.append(buffer, static_cast<size_t>(n));
      }
    }
    std::regex_search(seen, match, pattern);
    return match;
  }
  int exitStatus() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

std::string exportWith(const std::string& name) {
  return R"({"member_list": [{"asnum": 64500, "name": ")" + name +
         R"(", "connection_list": [{"ixp_id": 1, "vlan_list": [{"ipv4": {"address": "206.223.115.20",
         "mac_addresses": ["00:11:22:33:44:55"]}}]}]}]})";
}

TEST(ReceiverProgram, ServesReloadsOnSIGHUPAndStopsOnSIGTERM) {
  testing::TempDir dir;
  const std::string exportPath = dir.path() + "/members.json";
  std::ofstream(exportPath) << exportWith("First Name");
  Child child({"--listen", "127.0.0.1:0", "--db", dir.path() + "/receiver.db", "--ixf", exportPath});
  std::smatch listening = child.waitFor(std::regex("Listening on 127.0.0.1 port ([0-9]+)"));
  ASSERT_FALSE(listening.empty()) << child.seen;
  httplib::Client client("127.0.0.1", std::stoi(listening[1]));
  ASSERT_EQ(
      client
          .Post("/strayframes", testing::daemonJSON({testing::daemonRecord("OSPF", "00:11:22:33:44:55", 1614600005)}),
                "application/json")
          ->status,
      200);
  auto memberName = [&] {
    auto response = client.Get("/api/offenders?from=0");
    return response ? response->body : std::string();
  };
  EXPECT_NE(memberName().find("\"name\":\"First Name\""), std::string::npos);

  std::ofstream(exportPath) << exportWith("Second Name");
  kill(child.pid, SIGHUP);
  ASSERT_FALSE(child.waitFor(std::regex("Reloaded the member export")).empty()) << child.seen;
  EXPECT_NE(memberName().find("\"name\":\"Second Name\""), std::string::npos);

  std::ofstream(exportPath) << "{ broken";
  kill(child.pid, SIGHUP);
  ASSERT_FALSE(child.waitFor(std::regex("Keeping the previous member export")).empty()) << child.seen;
  EXPECT_NE(memberName().find("\"name\":\"Second Name\""), std::string::npos);

  kill(child.pid, SIGTERM);
  EXPECT_EQ(child.exitStatus(), 0) << child.seen;
}

// A policy with a bad line stops the start, naming the line; one broken
// later is logged on SIGHUP and the one in force kept: IEEE 802.1Q stays
// allowed on the test frames' exchange LAN.
TEST(ReceiverProgram, RefusesABadPolicyAtStartAndKeepsTheGoodOneOnReload) {
  testing::TempDir dir;
  const std::string exchange = "exchange " + std::to_string(isIXPRange(*IPAddress::parse("206.223.115.10"))) + "\n";
  const std::string policyPath = dir.path() + "/exchanges.policy";
  std::ofstream(policyPath) << exchange << "allow IEEE 802.1Q\nallow LLDP from 00:11:22\n";
  Child refused({"--listen", "127.0.0.1:0", "--db", dir.path() + "/receiver.db", "--policy", policyPath});
  EXPECT_EQ(refused.exitStatus(), 1);
  refused.waitFor(std::regex("line 3"));
  EXPECT_NE(refused.seen.find("exchanges.policy: line 3: \"00:11:22\" is not a MAC"), std::string::npos)
      << refused.seen;

  std::ofstream(policyPath) << exchange << "allow IEEE 802.1Q\n";
  Child child({"--listen", "127.0.0.1:0", "--db", dir.path() + "/receiver.db", "--policy", policyPath});
  std::smatch listening = child.waitFor(std::regex("Listening on 127.0.0.1 port ([0-9]+)"));
  ASSERT_FALSE(listening.empty()) << child.seen;
  // The match points into the child's output, which grows with the next
  // wait: the port is taken now.
  const int port = std::stoi(listening[1]);
  std::ofstream(policyPath) << exchange << "allow IEEE 802.1X\n";
  kill(child.pid, SIGHUP);
  ASSERT_FALSE(child.waitFor(std::regex("line 2: no label")).empty()) << child.seen;
  httplib::Client client("127.0.0.1", port);
  const auto post = [&client](const std::string& label, int64_t at) {
    auto response =
        client.Post("/strayframes", testing::daemonJSON({testing::daemonRecord(label, "00:11:22:33:44:55", at)}),
                    "application/json");
    return response ? response->status : 0;
  };
  ASSERT_EQ(post("IEEE 802.1Q", 1614600005), 200);
  ASSERT_EQ(post("OSPF", 1614600006), 200);
  auto incidents = client.Get("/api/incidents");
  ASSERT_TRUE(incidents);
  EXPECT_EQ(incidents->body.find("IEEE 802.1Q"), std::string::npos) << incidents->body;
  EXPECT_NE(incidents->body.find("OSPF"), std::string::npos) << incidents->body;
  kill(child.pid, SIGTERM);
  EXPECT_EQ(child.exitStatus(), 0) << child.seen;
}

// A database with months of frames to delete: the port opens first, and
// retention deletes them after, beside the requests.
TEST(ReceiverProgram, ListensBeforeRetentionDeletesOldFrames) {
  testing::TempDir dir;
  const std::string db = dir.path() + "/receiver.db";
  {
    Result<std::unique_ptr<Store>> store = openStore(db);
    ASSERT_TRUE(store && (*store)->migrate());
    const int64_t longAgo = static_cast<int64_t>(std::time(nullptr)) - 60 * 86400;
    ReceivedBatch old;
    old.sender = "192.0.2.7";
    old.receivedAt = longAgo;
    for (int i = 0; i < 20000; ++i) {
      ReceivedFrame frame;
      frame.exchangeId = 1;
      frame.sourceMAC = "00:11:22:33:44:55";
      frame.label = "OSPF";
      frame.frame = testing::frameFrom(frame.sourceMAC);
      frame.captured = CaptureTime{longAgo - i, 0, 0};
      old.frames.push_back(std::move(frame));
    }
    ASSERT_TRUE((*store)->storeBatch(old));
  }
  Child child({"--listen", "127.0.0.1:0", "--db", db, "--keep-days", "30"});
  std::smatch listening = child.waitFor(std::regex("Listening on 127.0.0.1 port ([0-9]+)"));
  ASSERT_FALSE(listening.empty()) << child.seen;
  httplib::Client client("127.0.0.1", std::stoi(listening[1]));
  auto metrics = client.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  ASSERT_FALSE(child.waitFor(std::regex("Pruned 20000 frames")).empty()) << child.seen;
  EXPECT_LT(child.seen.find("Listening on"), child.seen.find("Pruned 20000 frames")) << child.seen;
  kill(child.pid, SIGTERM);
  EXPECT_EQ(child.exitStatus(), 0) << child.seen;
}

// A receiver reached over a network serves HTTPS with the certificate and
// key it is given; plain HTTP on that port gets no page.
TEST(ReceiverProgram, ServesHTTPSWithTheGivenCertificate) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
  testing::TempDir dir;
  const std::string cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem";
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " + key +
                         " -out " + cert + " >/dev/null 2>&1")
                            .c_str()),
            0);
  Child child({"--listen", "127.0.0.1:0", "--db", dir.path() + "/receiver.db", "--tls-cert", cert, "--tls-key", key});
  std::smatch listening = child.waitFor(std::regex("Listening on 127.0.0.1 port ([0-9]+) \\(HTTPS\\)"));
  ASSERT_FALSE(listening.empty()) << child.seen;
  const std::string port = listening[1];
  const std::string answer = dir.path() + "/answer";
  std::system(("printf 'GET /metrics HTTP/1.1\\r\\nHost: localhost\\r\\nConnection: close\\r\\n\\r\\n' | "
               "timeout 10 openssl s_client -quiet -connect 127.0.0.1:" +
               port + " >" + answer + " 2>/dev/null")
                  .c_str());
  std::ifstream file(answer);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(text.starts_with("HTTP/1.1 200")) << text;
  EXPECT_NE(text.find("ixsentry_receiver_batches_total"), std::string::npos);

  // TLS 1.2 and 1.3 only. The client's own security level is lowered so
  // that it would take TLS 1.0 or 1.1 when the receiver offered them.
  const auto negotiated = [&](const std::string& version) {
    const std::string out = dir.path() + "/handshake";
    std::system(("timeout 10 openssl s_client -brief -" + version +
                 " -cipher DEFAULT@SECLEVEL=0 -connect 127.0.0.1:" + port + " </dev/null >" + out + " 2>&1")
                    .c_str());
    std::ifstream shown(out);
    const std::string text((std::istreambuf_iterator<char>(shown)), std::istreambuf_iterator<char>());
    std::smatch found;
    return std::regex_search(text, found, std::regex("Protocol version: (\\S+)")) ? found[1].str() : "refused";
  };
  EXPECT_EQ(negotiated("tls1"), "refused");
  EXPECT_EQ(negotiated("tls1_1"), "refused");
  EXPECT_EQ(negotiated("tls1_2"), "TLSv1.2");
  EXPECT_EQ(negotiated("tls1_3"), "TLSv1.3");

  httplib::Client plain("127.0.0.1", std::stoi(port));
  plain.set_read_timeout(std::chrono::seconds(3));
  auto refused = plain.Get("/metrics");
  EXPECT_TRUE(!refused || refused->status != 200);
  kill(child.pid, SIGTERM);
  EXPECT_EQ(child.exitStatus(), 0) << child.seen;
}

// A fleet's receiver on PostgreSQL: the URL's passwords, in the user part or
// as a parameter, appear nowhere in what the program writes.
TEST(ReceiverProgram, StoresInPostgreSQLAndNeverLogsTheURLsPasswords) {
  testing::TestDatabase database("postgresql");
  if (!database.skipReason().empty()) GTEST_SKIP() << database.skipReason();
  const std::string scheme = "postgresql://";
  ASSERT_EQ(database.location().rfind(scheme, 0), 0u) << database.location();
  // The test server trusts local connections, so the passwords are carried
  // but never checked.
  std::string url = scheme + "postgres:userinfo-secret@" + database.location().substr(scheme.size());
  url += "&password=parameter-secret";
  testing::TempDir dir;
  Child child({"--listen", "127.0.0.1:0", "--db", url, "--evidence-key", dir.path() + "/evidence.key"});
  std::smatch listening = child.waitFor(std::regex("Listening on 127.0.0.1 port ([0-9]+)"));
  ASSERT_FALSE(listening.empty()) << child.seen;
  httplib::Client client("127.0.0.1", std::stoi(listening[1]));
  auto posted =
      client.Post("/strayframes", testing::daemonJSON({testing::daemonRecord("OSPF", "00:11:22:33:44:55", 1614600005)}),
                  "application/json");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200) << posted->body;
  EXPECT_EQ(database.count("SELECT COUNT(*) FROM frames WHERE label = 'OSPF'"), 1);
  kill(child.pid, SIGTERM);
  EXPECT_EQ(child.exitStatus(), 0) << child.seen;
  child.waitFor(std::regex("$^"));  // whatever it wrote until it ended
  EXPECT_NE(child.seen.find("Database postgresql://postgres:xxxxx@/postgres at schema version"), std::string::npos)
      << child.seen;
  EXPECT_EQ(child.seen.find("userinfo-secret"), std::string::npos) << child.seen;
  EXPECT_EQ(child.seen.find("parameter-secret"), std::string::npos) << child.seen;
}

std::string fileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// The evidence key is made next to the database on first start, owner-only,
// and the same key is used after a restart; a key others could read stops
// the receiver at start.
TEST(ReceiverProgram, MakesItsEvidenceKeyOnceAndRefusesOneOthersCanRead) {
  testing::TempDir dir;
  const std::string key = dir.path() + "/evidence.key";
  const std::vector<std::string> arguments = {"--listen", "127.0.0.1:0", "--db", dir.path() + "/receiver.db"};
  std::string made;
  for (int start = 0; start < 2; ++start) {
    Child child(arguments);
    ASSERT_FALSE(child.waitFor(std::regex("Listening on")).empty()) << child.seen;
    struct stat status {};
    ASSERT_EQ(stat(key.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    if (start == 0) made = fileBytes(key);
    EXPECT_EQ(made.size(), 32u);
    EXPECT_EQ(fileBytes(key), made) << "start " << start;
    kill(child.pid, SIGTERM);
    EXPECT_EQ(child.exitStatus(), 0) << child.seen;
  }
  chmod(key.c_str(), 0644);
  Child refused(arguments);
  refused.waitFor(std::regex("evidence key.*\n"));
  EXPECT_EQ(refused.exitStatus(), 1);
  EXPECT_NE(refused.seen.find("Cannot use the evidence key: " + key + " has mode 0644"), std::string::npos)
      << refused.seen;
}

// With --session-key-file a session outlasts a restart, and a tampered
// cookie still opens nothing; the users file is read again on SIGHUP: a bad
// line keeps the operators in force, a user taken out is signed out. A key
// file others can read is refused, and the key is never logged.
TEST(ReceiverProgram, SessionsOutlastARestartWithTheKeyFileAndEndWithTheirUserOnSIGHUP) {
  testing::TempDir dir;
  // "correct horse", as `openssl passwd -6` writes it.
  const std::string hash =
      "$6$abcdefgh$yIZAF3gQPvtKZO/9qOJKffAKKbtS3ef3qmwyugk4uWVjX8YZf/GV3A8SkFxEPY0T56CcilGrHKLffBsp6dLMG.";
  const std::string users = dir.path() + "/users";
  const std::string key = dir.path() + "/session.key";
  std::ofstream(users) << "alice:" << hash << "\nbob:" << hash << "\n";
  const std::vector<std::string> arguments = {
      "--listen", "127.0.0.1:0", "--db", dir.path() + "/receiver.db", "--users", users, "--session-key-file", key};
  const auto signIn = [](int port, const std::string& user) {
    httplib::Client client("127.0.0.1", port);
    auto answer =
        client.Post("/api/session", "user=" + user + "&password=correct+horse", "application/x-www-form-urlencoded");
    if (!answer || answer->status != 200) return std::string();
    const std::string cookie = answer->get_header_value("Set-Cookie");
    return cookie.substr(0, cookie.find(';'));
  };
  // 401 without a session that holds; 404 with one, for there is no
  // incident to acknowledge.
  const auto ackStatus = [](int port, const std::string& cookie) {
    httplib::Client client("127.0.0.1", port);
    auto answer = client.Post("/api/incident/ack?id=99", {{"Cookie", cookie}}, "", "text/plain");
    return answer ? answer->status : 0;
  };
  std::string alice;
  std::string bob;
  {
    Child first(arguments);
    std::smatch listening = first.waitFor(std::regex("Listening on 127.0.0.1 port ([0-9]+)"));
    ASSERT_FALSE(listening.empty()) << first.seen;
    const int port = std::stoi(listening[1]);
    alice = signIn(port, "alice");
    bob = signIn(port, "bob");
    ASSERT_FALSE(alice.empty());
    ASSERT_FALSE(bob.empty());
    kill(first.pid, SIGTERM);
    EXPECT_EQ(first.exitStatus(), 0) << first.seen;
  }
  struct stat status {};
  ASSERT_EQ(stat(key.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  Child child(arguments);
  std::smatch listening = child.waitFor(std::regex("Listening on 127.0.0.1 port ([0-9]+)"));
  ASSERT_FALSE(listening.empty()) << child.seen;
  const int port = std::stoi(listening[1]);
  EXPECT_EQ(ackStatus(port, alice), 404) << "a session signed before the restart";
  std::string tampered = alice;
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  EXPECT_EQ(ackStatus(port, tampered), 401);

  std::ofstream(users) << "bob:" << hash << "\nbob\n";
  kill(child.pid, SIGHUP);
  ASSERT_FALSE(child.waitFor(std::regex("Keeping the previous operators: .*line 2")).empty()) << child.seen;
  EXPECT_EQ(ackStatus(port, alice), 404);
  std::ofstream(users) << "bob:" << hash << "\n";
  kill(child.pid, SIGHUP);
  ASSERT_FALSE(child.waitFor(std::regex("Reloaded the users file .*: 1 users")).empty()) << child.seen;
  EXPECT_EQ(ackStatus(port, alice), 401) << "alice was taken out of the users file";
  EXPECT_EQ(ackStatus(port, bob), 404);
  kill(child.pid, SIGTERM);
  EXPECT_EQ(child.exitStatus(), 0) << child.seen;

  chmod(key.c_str(), 0640);
  Child refused(arguments);
  refused.waitFor(std::regex("session key.*\n"));
  EXPECT_EQ(refused.exitStatus(), 1);
  EXPECT_NE(refused.seen.find("Cannot use the session key: " + key + " has mode 0640; the session key must be"),
            std::string::npos)
      << refused.seen;
}

// Secrets on the command line still work and are warned of, never shown;
// a secret file that cannot be read is an option error.
TEST(ReceiverProgram, WarnsOfSecretsOnTheCommandLineWithoutShowingThem) {
  testing::TempDir dir;
  Child child({"--listen", "127.0.0.1:0", "--db", dir.path() + "/receiver.db", "--smtp",
               "smtp://user:pw-secret@127.0.0.1:1", "--mail-from", "sentry@ix.example", "--webhook",
               "http://127.0.0.1:1/hook?token=token-secret"});
  ASSERT_FALSE(child.waitFor(std::regex("Listening on")).empty()) << child.seen;
  kill(child.pid, SIGTERM);
  EXPECT_EQ(child.exitStatus(), 0) << child.seen;
  child.waitFor(std::regex("$^"));
  EXPECT_NE(child.seen.find("The secrets in --smtp,--webhook can be read by every user of this host"),
            std::string::npos)
      << child.seen;
  EXPECT_EQ(child.seen.find("pw-secret"), std::string::npos) << child.seen;
  EXPECT_EQ(child.seen.find("token-secret"), std::string::npos) << child.seen;

  const std::string missing = dir.path() + "/missing";
  Child unreadable({"--db-file", missing});
  EXPECT_EQ(unreadable.exitStatus(), 2);
  unreadable.waitFor(std::regex("Usage:"));
  EXPECT_TRUE(unreadable.seen.starts_with("--db-file: cannot read " + missing)) << unreadable.seen;
}

// The address-resolution thresholds given on the command line are the ones
// POST /neighbours judges with: 500 ARP frames in a minute and 30 queries of
// an address nobody holds, far below the defaults (4,000 and 60), open their
// incidents; 50 ND frames stay under --nd-storm.
TEST(ReceiverProgram, JudgesMinutesWithTheThresholdsItIsGiven) {
  testing::TempDir dir;
  const std::string exportPath = dir.path() + "/members.json";
  std::ofstream(exportPath) << exportWith("Loud");
  Child child({"--listen", "127.0.0.1:0", "--db", dir.path() + "/receiver.db", "--ixf", exportPath, "--arp-storm",
               "100", "--nd-storm", "100", "--dead-query-threshold", "20"});
  std::smatch listening = child.waitFor(std::regex("Listening on 127.0.0.1 port ([0-9]+)"));
  ASSERT_FALSE(listening.empty()) << child.seen;
  httplib::Client client("127.0.0.1", std::stoi(listening[1]));

  const MACAddress loud{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  NeighbourDocument minute;
  minute.version = "0.1.0";
  minute.exchange = isIXPRange(*IPAddress::parse("206.223.115.20"));
  minute.interfaceName = "eth1";
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  minute.minute = now - now % 60;
  minute.frames = {NeighbourFrameCounts{loud, 500, 50, 500, 50}};
  minute.queries = {NeighbourQuery{*IPAddress::parse("206.223.115.99"), loud, 30, CaptureTime{minute.minute, 0, 0},
                                   CaptureTime{minute.minute + 30, 0, 0}}};
  auto posted = client.Post("/neighbours", writeNeighbourDocument(minute), "application/json");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200) << posted->body;
  auto incidents = client.Get("/api/incidents");
  ASSERT_TRUE(incidents);
  EXPECT_NE(incidents->body.find("\"ARP storm\""), std::string::npos) << incidents->body;
  EXPECT_NE(incidents->body.find("\"Dead address queries\""), std::string::npos) << incidents->body;
  EXPECT_EQ(incidents->body.find("\"ND storm\""), std::string::npos) << incidents->body;
  kill(child.pid, SIGTERM);
  EXPECT_EQ(child.exitStatus(), 0) << child.seen;
}

TEST(ReceiverProgram, HelpAndOptionErrorsEndAtOnce) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
  };
  for (const Case& c : std::vector<Case>{{{"--help"}, 0},
                                         {{"--keep-days", "0"}, 2},
                                         {{"--listen", "nowhere"}, 2},
                                         {{"--db", "/nonexistent-dir/x.db", "--listen", "127.0.0.1:0"}, 1}}) {
    Child child(c.arguments);
    EXPECT_EQ(child.exitStatus(), c.status) << c.arguments[0];
  }
}

}  // namespace
}  // namespace ixsentry::receiver
