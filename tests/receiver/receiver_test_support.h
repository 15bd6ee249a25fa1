// Batches exactly as the daemon writes them (its own JSON writer, pcap writer
// and sample timestamps), and a receiver on a loopback port over a test
// database.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pcap/pcap_writer.h"
#include "receiver/receiver_server.h"
#include "receiver/store/store.h"
#include "receiver/test_database.h"
#include "support/frame_builder.h"
#include "wire/json_form.h"
#include "wire/sample_timestamp.h"

namespace ixsentry::receiver::testing {

using ixsentry::testing::Bytes;

// An OSPF hello-sized frame from `source`: only the Ethernet header matters
// to the receiver.
inline Bytes frameFrom(const std::string& source, size_t size = 64) {
  using namespace ixsentry::testing;
  return paddedTo(ethernetFrame(mac("01:00:5e:00:00:05"), mac(source), 0x0800, {0x45, 0x00}), size, 0xab);
}

inline BadPacketText daemonRecord(const std::string& label, const std::string& source, int64_t seconds,
                                  uint32_t nanoseconds = 0,
                                  std::vector<std::string> addresses = {"206.223.115.10/24"}) {
  BadPacketText record;
  record.SourceMAC = source;
  record.TypeOfBad = label;
  record.FullPacket = SharedBytes::copyOf(frameFrom(source));
  record.TimeDetected = CaptureTime{seconds, nanoseconds, 0};
  record.InterfaceAddresses = std::make_shared<const std::vector<std::string>>(std::move(addresses));
  return record;
}

inline std::string daemonJSON(const std::vector<BadPacketText>& batch) {
  std::string out;
  if (Result<void> written = marshalBadPacketTexts(&batch, out); !written)
    throw std::runtime_error(written.error().message);
  return out;
}

struct Sample {
  Bytes frame;
  int64_t exchange;
};

// The unknown batch as the collector builds it, taken at `now`.
inline std::string daemonPcap(const std::vector<Sample>& samples,
                              std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) {
  std::vector<uint8_t> out;
  writePcapFileHeader(out, pcapSnapLength, pcapLinkTypeEthernet);
  for (const Sample& sample : samples) {
    SampleTimestamp stamp = unknownSampleTimestamp(now, sample.exchange);
    PcapRecordHeader header{static_cast<uint32_t>(stamp.seconds), stamp.microseconds,
                            static_cast<uint32_t>(sample.frame.size()), static_cast<uint32_t>(sample.frame.size())};
    writePcapRecord(out, header, sample.frame);
  }
  return std::string(out.begin(), out.end());
}

// The store tests' times: their first day, and lengths in seconds.
inline constexpr int64_t day0 = 1767225600;  // 2026-01-01T00:00:00Z
inline constexpr int64_t minute = 60;
inline constexpr int64_t hour = 3600;
inline constexpr int64_t day = 86400;

// A test run once per backend, each with a migrated store of its own;
// skipped where the backend's test database is not at hand. Fixtures that
// derive from it and set up more return first when this skipped or failed.
class MigratedStoreTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    database = std::make_unique<TestDatabase>(GetParam());
    if (!database->skipReason().empty()) GTEST_SKIP() << database->skipReason();
    Result<std::unique_ptr<Store>> opened = openStore(database->location());
    ASSERT_TRUE(opened) << opened.error().message;
    store = std::move(*opened);
    Result<void> migrated = store->migrate();
    ASSERT_TRUE(migrated) << migrated.error().message;
  }
  bool ready() const { return !IsSkipped() && !HasFatalFailure(); }

  std::unique_ptr<TestDatabase> database;
  std::unique_ptr<Store> store;
};

struct RunningReceiver {
  // Over `database` when given (which must outlive the receiver), otherwise
  // over an SQLite file of its own.
  explicit RunningReceiver(ServerSettings settings = {}, TestDatabase* database = nullptr)
      : ownDatabase(database == nullptr ? std::make_unique<TestDatabase>("sqlite") : nullptr),
        db(database == nullptr ? *ownDatabase : *database) {
    dbPath = db.location();
    Result<std::unique_ptr<Store>> opened = openStore(dbPath);
    Result<void> migrated = opened ? (*opened)->migrate() : std::unexpected(opened.error());
    if (!migrated) throw std::runtime_error("store: " + migrated.error().message);
    store = std::move(*opened);
    if (settings.allowFrom.empty()) settings.allowFrom = {*IPPrefix::parse("127.0.0.0/8")};
    // Tests read back at once what they posted.
    settings.readCacheSeconds = 0;
    server = std::make_unique<ReceiverServer>(*store, settings);
    Result<int> bound = server->bind("127.0.0.1", 0);
    if (!bound) throw std::runtime_error("bind failed: " + bound.error().message);
    port = *bound;
    thread = std::thread([this] { server->serve(); });
    server->waitUntilReady();
    client = std::make_unique<httplib::Client>("127.0.0.1", port);
  }
  ~RunningReceiver() {
    server->stop();
    thread.join();
  }

  httplib::Result postJSON(const std::string& body) { return client->Post("/strayframes", body, "application/json"); }
  httplib::Result postPcap(const std::string& body) {
    return client->Post("/strayframes-unknown", body, "application/pcap");
  }
  int64_t frames() { return db.count("SELECT COUNT(*) FROM frames"); }
  int64_t batches() { return db.count("SELECT COUNT(*) FROM batches"); }

  std::unique_ptr<TestDatabase> ownDatabase;
  TestDatabase& db;
  std::string dbPath;
  std::unique_ptr<Store> store;
  std::unique_ptr<ReceiverServer> server;
  int port = 0;
  std::thread thread;
  std::unique_ptr<httplib::Client> client;
};

struct RawResponse {
  int status = 0;
  std::string body;
};

// Sends `request` byte for byte to the receiver on `port` and reads the
// answer until the receiver closes the connection (the request should say
// "Connection: close"). For requests an HTTP client would not send as they
// are written.
inline RawResponse rawExchange(int port, const std::string& request) {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  if (socket < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    for (size_t sent = 0; sent < request.size();) {
      const ssize_t n = send(socket, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    char buffer[4096];
    for (ssize_t n; (n = recv(socket, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, static_cast<size_t>(n));
  }
  close(socket);
  RawResponse parsed;
  // "HTTP/1.1 200 OK\r\n...\r\n\r\nbody"
  const size_t headersEnd = response.find("\r\n\r\n");
  if (response.starts_with("HTTP/1.1 ") && response.size() >= 12 && headersEnd != std::string::npos) {
    parsed.status = std::stoi(response.substr(9, 3));
    parsed.body = response.substr(headersEnd + 4);
  }
  return parsed;
}

}  // namespace ixsentry::receiver::testing
