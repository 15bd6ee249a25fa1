// The receiver against peers that send slowly, too much, from elsewhere or
// from a browser page of another site: real sockets against the receiver on
// a loopback port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "pcap/pcap_reader.h"
#include "receiver/ingest/batch_parser.h"
#include "receiver/ingest/parse_gate.h"
#include "receiver/receiver_test_support.h"

namespace ixsentry::receiver {
namespace {

using testing::daemonJSON;
using testing::daemonPcap;
using testing::daemonRecord;
using testing::frameFrom;
using testing::RunningReceiver;

// A connection to the receiver that sends what it is told, when it is told.
class RawConnection {
 public:
  // From `source`, a loopback address (127.0.0.1 unless given).
  explicit RawConnection(int port, const char* source = nullptr) {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (source) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      inet_pton(AF_INET, source, &from.sin_addr);
      ::bind(socket_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { ::close(socket_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  // False once the receiver has closed or reset the connection.
  bool send(std::string_view bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(socket_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // Whether the receiver closes the connection within `wait`, sending
  // nothing.
  bool closedWithin(std::chrono::milliseconds wait) {
    pollfd ready{socket_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return false;
    char byte;
    return recv(socket_, &byte, 1, MSG_PEEK) <= 0;
  }
  // Whatever arrives within `wait`, up to the receiver closing.
  std::string receive(std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) {
    std::string got;
    pollfd ready{socket_, POLLIN, 0};
    while (poll(&ready, 1, static_cast<int>(wait.count())) > 0) {
      char buffer[4096];
      const ssize_t n = recv(socket_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int socket_ = -1;
  bool connected_ = false;
};

std::string oneRecordBatch(int64_t seconds) { return daemonJSON({daemonRecord("OSPF", "00:11:22:33:44:55", seconds)}); }

TEST(SlowPeers, ConnectionsSendingHeadersSlowlyDoNotHoldUpADaemonsPost) {
  ServerSettings settings;
  settings.http.perAddressLimit = 500;  // all of them come from 127.0.0.1
  RunningReceiver receiver(settings);
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<RawConnection>(receiver.port));
    ASSERT_TRUE(slow.back()->connected());
    ASSERT_TRUE(slow.back()->send("POST /strayframes HTTP/1.1\r\nHo"));
  }
  // The client gives up after a few seconds: before, a handful of such
  // connections held every thread that could have read this post.
  receiver.client->set_read_timeout(std::chrono::seconds(5));
  auto posted = receiver.postJSON(oneRecordBatch(1614600005));
  ASSERT_TRUE(posted) << httplib::to_string(posted.error());
  EXPECT_EQ(posted->status, 200);
  EXPECT_EQ(receiver.frames(), 1);
}

TEST(SlowPeers, HeadersNotInByTheDeadlineCloseTheConnection) {
  std::atomic<int64_t> elapsedSeconds{0};
  const auto start = std::chrono::steady_clock::now();
  ServerSettings settings;
  settings.http.headerDeadline = std::chrono::seconds(10);
  settings.http.clock = [&] { return start + std::chrono::seconds(elapsedSeconds.load()); };
  RunningReceiver receiver(settings);

  RawConnection slow(receiver.port);
  ASSERT_TRUE(slow.send("GET /metrics HTTP/1.1\r\nHost: 127"));
  EXPECT_FALSE(slow.closedWithin(std::chrono::milliseconds(1500))) << "within its deadline";
  elapsedSeconds = 9;
  RawConnection late(receiver.port);
  ASSERT_TRUE(late.send("GET /metrics HTTP/1.1\r\nHost: 127"));
  EXPECT_FALSE(late.closedWithin(std::chrono::milliseconds(1500)));
  // The server sweeps by itself every second; the sweep here makes sure.
  elapsedSeconds = 11;
  receiver.server->http().closeOverdue();
  EXPECT_TRUE(slow.closedWithin(std::chrono::milliseconds(3000))) << "past its deadline, closed without an answer";
  // The other one, within its deadline, is answered.
  ASSERT_TRUE(late.send(".0.0.1\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(late.receive().starts_with("HTTP/1.1 200"));
}

// A body trickled in keeps its connection and its share of the body budget
// only until the request's deadline, however steadily it trickles.
TEST(SlowPeers, BodiesNotInByTheRequestDeadlineCloseTheConnection) {
  std::atomic<int64_t> elapsedSeconds{0};
  const auto start = std::chrono::steady_clock::now();
  ServerSettings settings;
  settings.http.requestDeadline = std::chrono::seconds(60);
  settings.http.clock = [&] { return start + std::chrono::seconds(elapsedSeconds.load()); };
  RunningReceiver receiver(settings);
  const std::string batch = oneRecordBatch(1614600005);
  const std::string headers = "POST /strayframes HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: ";

  RawConnection trickle(receiver.port);
  ASSERT_TRUE(trickle.send(headers + "1000000\r\n\r\n[{\"SourceMA"));
  // Each connection is given time to be taken in before the clock moves.
  EXPECT_FALSE(trickle.closedWithin(std::chrono::milliseconds(500)));
  elapsedSeconds = 30;
  ASSERT_TRUE(trickle.send("C\": \"00:11"));
  EXPECT_FALSE(trickle.closedWithin(std::chrono::milliseconds(500))) << "within its deadline";
  elapsedSeconds = 50;
  RawConnection late(receiver.port);
  ASSERT_TRUE(late.send(headers + std::to_string(batch.size()) + "\r\n\r\n" + batch.substr(0, 10)));
  EXPECT_FALSE(late.closedWithin(std::chrono::milliseconds(500)));
  elapsedSeconds = 61;
  ASSERT_TRUE(trickle.send(":22"));
  receiver.server->http().closeOverdue();
  EXPECT_TRUE(trickle.closedWithin(std::chrono::milliseconds(3000))) << "past its deadline, closed without an answer";
  // The other one, within its deadline, is answered.
  ASSERT_TRUE(late.send(batch.substr(10)));
  EXPECT_TRUE(late.receive().starts_with("HTTP/1.1 200"));
  EXPECT_EQ(receiver.batches(), 1);
}

TEST(SlowPeers, OversizedHeadersAreRefusedAndTheServerGoesOn) {
  RunningReceiver receiver;
  RawConnection huge(receiver.port);
  huge.send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " + std::string(200 * 1024, 'a') + "\r\n\r\n");
  const std::string answer = huge.receive();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 431")) << answer.substr(0, 100);
  EXPECT_EQ(receiver.client->Get("/metrics")->status, 200);
}

// No answer can be sent in the middle of a body: the connection is closed
// as soon as the bytes received pass the cap.
// Peers outside the allow-list, let in for evidence links, share a small
// budget of connections of their own, per address and in all, so that they
// cannot hold the connections daemons and allowed readers need.
TEST(OutsidePeers, HoldNoMoreThanTheirOwnFewConnections) {
  const EvidenceLinks links(EvidenceKey{1}, "http://127.0.0.1", 14);
  ServerSettings settings;
  settings.allowFrom = {*IPPrefix::parse("127.0.0.1/32")};
  settings.evidence = &links;
  settings.http.limitedPerAddressLimit = 2;
  settings.http.limitedConnectionLimit = 3;
  RunningReceiver receiver(settings);
  const auto answered = [](RawConnection& connection) {
    return connection.send("GET /view.css HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n") &&
           connection.receive().starts_with("HTTP/1.1 200");
  };

  RawConnection first(receiver.port, "127.0.0.2");
  RawConnection second(receiver.port, "127.0.0.2");
  RawConnection thirdFromThere(receiver.port, "127.0.0.2");
  EXPECT_TRUE(thirdFromThere.closedWithin(std::chrono::milliseconds(3000))) << "past the per-address budget";
  RawConnection otherAddress(receiver.port, "127.0.0.3");
  RawConnection pastTotal(receiver.port, "127.0.0.4");
  EXPECT_TRUE(pastTotal.closedWithin(std::chrono::milliseconds(3000))) << "past the budget of all outside peers";
  // Allowed peers are not counted against it.
  EXPECT_EQ(receiver.client->Get("/metrics")->status, 200);

  EXPECT_TRUE(answered(first));
  EXPECT_TRUE(answered(otherAddress));
  EXPECT_TRUE(answered(second));
  EXPECT_EQ(receiver.server->metrics().rejects("forbidden"), 2);
  // Closed connections leave the budget again, as soon as the event thread
  // has seen them close (which the peer cannot wait for).
  bool admittedAgain = false;
  for (int attempt = 0; attempt < 20 && !admittedAgain; ++attempt) {
    RawConnection again(receiver.port, "127.0.0.2");
    admittedAgain = answered(again);
  }
  EXPECT_TRUE(admittedAgain);
}

TEST(Bodies, AChunkedBodyIsRefusedAsSoonAsItPassesTheCap) {
  ServerSettings settings;
  settings.maxBodyBytes = 64 * 1024;
  RunningReceiver receiver(settings);
  RawConnection upload(receiver.port);
  ASSERT_TRUE(upload.send("POST /strayframes HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk = "4000\r\n" + std::string(0x4000, ' ') + "\r\n";
  size_t sent = 0;
  // Far past the cap unless the receiver stops reading.
  while (sent < 64u * 1024 * 1024 && upload.send(chunk)) sent += 0x4000;
  EXPECT_LT(sent, 16u * 1024 * 1024) << "the receiver went on reading past the cap";
  EXPECT_EQ(receiver.frames(), 0);
  EXPECT_EQ(receiver.server->metrics().rejects("too-large"), 1);
}

TEST(Bodies, BodiesPastTheSharedBudgetGet503) {
  ServerSettings settings;
  settings.maxBodyBytes = 100000;
  settings.http.bodyBudgetBytes = 50000;
  RunningReceiver receiver(settings);
  auto posted = receiver.client->Post("/strayframes", std::string(60000, ' '), "application/json");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 503);
  EXPECT_EQ(posted->get_header_value("Retry-After"), "5");
  // Once the budget is free again, a body within it goes through.
  EXPECT_EQ(receiver.postJSON(oneRecordBatch(1614600005))->status, 200);
}

// A body's length told twice, or both as a length and as chunks, is where
// a proxy and the server can disagree about where the request ends: the
// bytes after the body must never be read as a request of their own.
TEST(Bodies, ALengthToldTwiceGets400AndClosesTheConnection) {
  RunningReceiver receiver;
  const std::string batch = oneRecordBatch(1614600005);
  const std::string length = std::to_string(batch.size());
  const std::string smuggled = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    const char* what;
    std::string framing;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"two lengths", "Content-Length: " + length + "\r\nContent-Length: " + std::to_string(batch.size() + 40),
            batch + smuggled},
           {"the same length twice", "Content-Length: " + length + "\r\nContent-Length: " + length, batch + smuggled},
           {"a length and chunks", "Content-Length: 3\r\nTransfer-Encoding: chunked", "0\r\n\r\n" + batch + smuggled},
           {"chunks told twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked", "0\r\n\r\n" + smuggled},
       }) {
    RawConnection connection(receiver.port);
    ASSERT_TRUE(connection.send("POST /strayframes HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.framing + "\r\n\r\n" + c.body));
    const std::string answer = connection.receive();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << c.what << ": " << answer.substr(0, 100);
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << c.what << ": a second answer in " << answer;
    EXPECT_TRUE(connection.closedWithin(std::chrono::milliseconds(0))) << c.what;
  }
  EXPECT_EQ(receiver.batches(), 0);
  // One length, told once, is read as always.
  const testing::RawResponse posted = testing::rawExchange(
      receiver.port, "POST /strayframes HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " + length +
                         "\r\n\r\n" + batch);
  EXPECT_EQ(posted.status, 200) << posted.body;
  EXPECT_EQ(receiver.frames(), 1);
}

TEST(Bodies, RangeRequestsGetTheWholeAnswer) {
  RunningReceiver receiver;
  auto whole = receiver.client->Get("/metrics");
  httplib::Headers ranges = {{"Range", "bytes=0-1,0-1,0-1,0-1"}};
  auto ranged = receiver.client->Get("/metrics", ranges);
  ASSERT_TRUE(whole && ranged);
  EXPECT_EQ(ranged->status, 200);
  EXPECT_FALSE(ranged->has_header("Content-Range"));
  EXPECT_EQ(ranged->body.size(), whole->body.size());
}

TEST(Browsers, PostsNamingAnotherSiteAreRefused) {
  RunningReceiver receiver;
  const std::string self = "http://127.0.0.1:" + std::to_string(receiver.port);
  struct Case {
    const char* what;
    httplib::Headers headers;
    int status;
  };
  int64_t seconds = 1614600005;
  for (const Case& c : std::vector<Case>{
           {"another site's origin", {{"Origin", "http://evil.example"}}, 403},
           {"an opaque origin", {{"Origin", "null"}}, 403},
           {"a cross-site fetch", {{"Sec-Fetch-Site", "cross-site"}}, 403},
           {"a same-site fetch from a sibling name", {{"Sec-Fetch-Site", "same-site"}}, 403},
           {"the receiver's own origin", {{"Origin", self}, {"Sec-Fetch-Site", "same-origin"}}, 200},
           {"a daemon, naming no origin", {}, 200},
       }) {
    auto posted = receiver.client->Post("/strayframes", c.headers, oneRecordBatch(++seconds), "text/plain");
    ASSERT_TRUE(posted) << c.what;
    EXPECT_EQ(posted->status, c.status) << c.what << ": " << posted->body;
  }
  EXPECT_EQ(receiver.batches(), 2);
  EXPECT_EQ(receiver.server->metrics().rejects("cross-site"), 4);
}

TEST(Browsers, ReadsUnderANameThatIsNotTheReceiversGet421) {
  ServerSettings settings;
  settings.hostNames = {"sentry.example"};
  RunningReceiver receiver(settings);
  const std::string port = std::to_string(receiver.port);
  struct Case {
    std::string host;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1:" + port, 200},
           {"localhost:" + port, 200},
           {"LOCALHOST", 200},
           {"sentry.example:" + port, 200},
           {"Sentry.Example", 200},
           {"rebound.evil.example:" + port, 421},
           {"127.0.0.2:" + port, 421},
           {"sentry.example.evil.example", 421},
       }) {
    for (const char* path : {"/", "/api/offenders", "/metrics"}) {
      const testing::RawResponse answered = testing::rawExchange(
          receiver.port, "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(answered.status, c.status) << c.host << path;
      if (c.status == 421) {
        EXPECT_NE(answered.body.find("--host NAME"), std::string::npos) << answered.body;
      }
    }
  }
  // A daemon may name the receiver by any name it resolves.
  const std::string batch = oneRecordBatch(1614600005);
  const testing::RawResponse posted = testing::rawExchange(
      receiver.port,
      "POST /strayframes HTTP/1.1\r\nHost: receiver.ix.example\r\nConnection: close\r\nContent-Length: " +
          std::to_string(batch.size()) + "\r\n\r\n" + batch);
  EXPECT_EQ(posted.status, 200) << posted.body;
  EXPECT_EQ(receiver.frames(), 1);
}

// A pcap file whose header allows records of up to `snapLength` bytes.
std::string withSnapLength(uint32_t snapLength, std::string pcap) {
  std::memcpy(pcap.data() + 16, &snapLength, 4);
  return pcap;
}

TEST(Limits, UploadsBeyondWhatADaemonSendsGet413WithTheReason) {
  ServerSettings settings;
  settings.maxBodyBytes = 8u * 1024 * 1024;
  RunningReceiver receiver(settings);
  std::vector<testing::Sample> tooMany(mostPcapRecords + 1, {frameFrom("0a:0b:0c:0d:0e:0f", 14), 1234});
  std::vector<testing::Sample> enough(mostPcapRecords, {frameFrom("0a:0b:0c:0d:0e:0f", 14), 1234});
  BadPacketText bigRecord = daemonRecord("OSPF", "00:11:22:33:44:55", 1614600005);
  bigRecord.FullPacket = SharedBytes::copyOf(frameFrom("00:11:22:33:44:55", largestUploadFrame + 1));
  BadPacketText largest = daemonRecord("OSPF", "00:11:22:33:44:55", 1614600006);
  largest.FullPacket = SharedBytes::copyOf(frameFrom("00:11:22:33:44:55", largestUploadFrame));
  std::string badMicroseconds = daemonPcap({{frameFrom("0a:0b:0c:0d:0e:0f"), 1234}});
  const uint32_t million = 1'000'000;  // the first record's microseconds, little-endian as written
  std::memcpy(badMicroseconds.data() + 24 + 4, &million, 4);
  struct Case {
    const char* what;
    const char* path;
    std::string body;
    int status;
    std::string reason;
  };
  for (const Case& c : std::vector<Case>{
           {"10,001 samples", "/strayframes-unknown", daemonPcap(tooMany), 413,
            "more than 10000 records in one upload\n"},
           {"10,000 samples", "/strayframes-unknown", daemonPcap(enough), 200, "stored 10000 records\n"},
           {"a sample over 256 KiB", "/strayframes-unknown",
            withSnapLength(1u << 30, daemonPcap({{frameFrom("0a:0b:0c:0d:0e:0f", largestUploadFrame + 1), 1}})), 413,
            "record 1 is longer than 262144 bytes\n"},
           {"a known-bad frame over 256 KiB", "/strayframes", daemonJSON({bigRecord}), 413,
            "record 1: FullPacket is longer than 262144 bytes\n"},
           {"a known-bad frame of 256 KiB", "/strayframes", daemonJSON({largest}), 200, "stored 1 records\n"},
           {"microseconds of a whole second", "/strayframes-unknown", badMicroseconds, 400,
            "record 1 has microseconds of a second or more\n"},
       }) {
    auto posted = receiver.client->Post(c.path, c.body, "application/octet-stream");
    ASSERT_TRUE(posted) << c.what;
    EXPECT_EQ(posted->status, c.status) << c.what;
    EXPECT_EQ(posted->body, c.reason) << c.what;
  }
  EXPECT_EQ(receiver.frames(), 10001);
}

TEST(Limits, ParsersBeyondTheLineAreTurnedAwayAndThoseInLineGetTheirTurn) {
  ParseGate noLine(1, 0);
  {
    ParseGate::Turn first = noLine.enter();
    ASSERT_TRUE(first);
    EXPECT_FALSE(noLine.enter()) << "one parser busy and no room to wait";
  }
  EXPECT_TRUE(noLine.enter()) << "free again once the first is done";

  ParseGate withLine(1, 1);
  std::optional<ParseGate::Turn> first(withLine.enter());
  std::atomic<bool> waiterGotIn{false};
  std::thread waiter([&] { waiterGotIn = static_cast<bool>(withLine.enter()); });
  first.reset();
  waiter.join();
  EXPECT_TRUE(waiterGotIn);

  // Of the large uploads one is parsed at a time, beside any number of
  // small ones; the next large one waits in the line for it.
  ParseGate oneLarge(4, 1);
  std::optional<ParseGate::Turn> large(oneLarge.enter(true));
  ParseGate::Turn small = oneLarge.enter(false);
  EXPECT_TRUE(small) << "a small upload beside a large one";
  std::atomic<bool> secondLargeIn{false};
  std::thread second([&] { secondLargeIn = static_cast<bool>(oneLarge.enter(true)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(secondLargeIn) << "a second large upload while the first is parsed";
  large.reset();
  second.join();
  EXPECT_TRUE(secondLargeIn);
}

// Frames stored before uploads were limited may be longer than a snap
// length of 65,536: a download still says each one is whole.
TEST(Limits, DownloadsHaveASnapLengthThatCoversEveryFrame) {
  RunningReceiver receiver;
  ReceivedBatch batch;
  batch.kind = BatchKind::Unknown;
  batch.sender = "127.0.0.1";
  ReceivedFrame frame;
  frame.sourceMAC = "0a:0b:0c:0d:0e:0f";
  frame.label = "unknown";
  frame.exchangeId = 7;
  frame.frame = frameFrom("0a:0b:0c:0d:0e:0f", 300000);
  frame.captured.unixSeconds = 1614600005;
  batch.frames.push_back(frame);
  ASSERT_TRUE(receiver.store->storeBatch(batch));
  auto download = receiver.client->Get("/api/pcap?id=1");
  ASSERT_TRUE(download);
  uint32_t snapLength = 0;
  std::memcpy(&snapLength, download->body.data() + 16, 4);
  EXPECT_GE(snapLength, 300000u);
  std::vector<uint8_t> bytes(download->body.begin(), download->body.end());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    (void)write(fds[1], bytes.data(), bytes.size());
    ::close(fds[1]);
  });
  PcapReader reader(fds[0]);
  ASSERT_TRUE(reader.readHeader());
  auto record = reader.readRecord();
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(record && *record) << (record ? "no record" : record.error().message);
  EXPECT_EQ((*record)->data.size(), 300000u);
}

}  // namespace
}  // namespace ixsentry::receiver
