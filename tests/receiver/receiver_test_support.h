// Batches exactly as the daemon writes them (its own JSON writer, pcap writer
// and sample timestamps), and a receiver on a loopback port over an SQLite
// file in a fresh directory.
#pragma once

#include <httplib.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "badpackettypes/json_form.h"
#include "receiver/receiver_server.h"
#include "receiver/store.h"
#include "support/frame_builder.h"
#include "upload/collector.h"
#include "upload/pcap_writer.h"

namespace ixsentry::receiver::testing {

using ixsentry::testing::Bytes;

// An OSPF hello-sized frame from `source`: only the Ethernet header matters
// to the receiver.
inline Bytes frameFrom(const std::string& source, size_t size = 64) {
  using namespace ixsentry::testing;
  return paddedTo(ethernetFrame(mac("01:00:5e:00:00:05"), mac(source), 0x0800, {0x45, 0x00}), size, 0xab);
}

inline BadPacket daemonRecord(const std::string& label, const std::string& source, int64_t seconds,
                              uint32_t nanoseconds = 0, std::vector<std::string> addresses = {"206.223.115.10/24"}) {
  BadPacket record;
  record.SourceMAC = source;
  record.TypeOfBad = label;
  record.FullPacket = SharedBytes::copyOf(frameFrom(source));
  record.TimeDetected = CaptureTime{seconds, nanoseconds, 0};
  record.InterfaceAddresses = std::make_shared<const std::vector<std::string>>(std::move(addresses));
  return record;
}

inline std::string daemonJSON(const std::vector<BadPacket>& batch) {
  std::string out, error;
  if (!marshalBadPackets(&batch, out, error)) throw std::runtime_error(error);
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
    SampleTimestamp stamp = horribleHack(now, sample.exchange);
    PcapRecordHeader header{static_cast<uint32_t>(stamp.seconds), stamp.microseconds,
                            static_cast<uint32_t>(sample.frame.size()), static_cast<uint32_t>(sample.frame.size())};
    writePcapRecord(out, header, sample.frame);
  }
  return std::string(out.begin(), out.end());
}

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/ixsentry-receiver-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Reads the database file directly, independently of the store under test.
inline int64_t countRows(const std::string& dbPath, const std::string& query) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + dbPath);
  }
  sqlite3_stmt* statement = nullptr;
  int64_t count = -1;
  if (sqlite3_prepare_v2(db, query.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    count = sqlite3_column_int64(statement, 0);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  if (count < 0) throw std::runtime_error("query failed: " + query);
  return count;
}

struct RunningReceiver {
  explicit RunningReceiver(ServerSettings settings = {}) {
    dbPath = dir.path() + "/receiver.db";
    std::string error;
    store = openStore(dbPath, error);
    if (!store || !store->migrate(error)) throw std::runtime_error("store: " + error);
    if (settings.allowFrom.empty()) settings.allowFrom = {*IPPrefix::parse("127.0.0.0/8")};
    server = std::make_unique<ReceiverServer>(*store, settings);
    port = server->bind("127.0.0.1", 0);
    if (port <= 0) throw std::runtime_error("bind failed");
    thread = std::thread([this] { server->serve(); });
    server->waitUntilReady();
    client = std::make_unique<httplib::Client>("127.0.0.1", port);
  }
  ~RunningReceiver() {
    server->stop();
    thread.join();
  }

  httplib::Result postJSON(const std::string& body) {
    return client->Post("/strayframes", body, "application/json");
  }
  httplib::Result postPcap(const std::string& body) {
    return client->Post("/strayframes-unknown", body, "application/pcap");
  }
  int64_t frames() { return countRows(dbPath, "SELECT COUNT(*) FROM frames"); }
  int64_t batches() { return countRows(dbPath, "SELECT COUNT(*) FROM batches"); }

  TempDir dir;
  std::string dbPath;
  std::unique_ptr<Store> store;
  std::unique_ptr<ReceiverServer> server;
  int port = 0;
  std::thread thread;
  std::unique_ptr<httplib::Client> client;
};

}  // namespace ixsentry::receiver::testing
