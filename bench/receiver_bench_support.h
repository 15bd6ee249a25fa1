// What the receiver benchmarks share: known-bad batches as the daemon writes
// them, a database of the benchmark's own (an SQLite file in a fresh
// directory, or a fresh schema in the PostgreSQL database that
// IXSENTRY_BENCH_POSTGRESQL_URL names, made as the tests make theirs), and a
// receiver serving it on a loopback port.
#pragma once

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <chrono>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "exchanges/exchange_table.h"
#include "exchanges/ip_address.h"
#include "receiver/ingest/batch_parser.h"
#include "receiver/receiver_server.h"
#include "receiver/store/store.h"
#include "receiver/test_database.h"
#include "wire/json_form.h"

namespace ixsentry::receiver::bench {

// The interface addresses of a daemon on an exchange LAN, as a capture
// session reports them: IPv4, IPv6 and the link-local address.
struct ExchangePort {
  std::shared_ptr<const std::vector<std::string>> addresses;
  int64_t exchangeId;  // what the receiver attributes them to
};

inline std::vector<ExchangePort> exchangePorts() {
  const std::vector<std::vector<std::string>> lists = {
      {"80.81.192.42/21", "2001:7f8::42/64", "fe80::21b:21ff:fe3a:4f90/64"},
      {"195.66.224.17/21", "2001:7f8:4::17/64", "fe80::21b:21ff:fe3a:4f91/64"},
      {"206.223.115.10/24", "2001:504:0:2::10/64", "fe80::21b:21ff:fe3a:4f92/64"},
      {"206.223.118.20/23", "fe80::21b:21ff:fe3a:4f93/64"},
  };
  std::vector<ExchangePort> ports;
  for (const auto& list : lists) {
    ports.push_back({std::make_shared<const std::vector<std::string>>(list), exchangeOfAddresses(list)});
  }
  return ports;
}

inline const std::vector<std::string>& ruleLabels() {
  static const std::vector<std::string> labels = {"OSPF",   "STP",  "CDP",   "LLDP",    "DHCPv4",
                                                  "DHCPv6", "RA",   "MDNS",  "IS-IS",   "VRRP",
                                                  "PIM",    "SSDP", "LLMNR", "NetBIOS", "MikroTik Discovery"};
  return labels;
}

inline std::string macNumber(uint32_t n) {
  char text[18];
  std::snprintf(text, sizeof text, "00:1b:%02x:%02x:%02x:%02x", (n >> 24) & 0xff, (n >> 16) & 0xff, (n >> 8) & 0xff,
                n & 0xff);
  return text;
}

// A frame of `size` bytes from `mac` to a multicast group; only the Ethernet
// header matters to the receiver, the rest is filler that varies per frame
// like real payloads do.
inline std::vector<uint8_t> frameFrom(const std::string& mac, size_t size, std::mt19937_64& random) {
  std::vector<uint8_t> frame(size);
  const uint8_t destination[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x05};
  std::copy(destination, destination + 6, frame.begin());
  for (int i = 0; i < 6; ++i) frame[6 + i] = static_cast<uint8_t>(std::stoul(mac.substr(i * 3, 2), nullptr, 16));
  frame[12] = 0x08;
  frame[13] = 0x00;
  for (size_t i = 14; i < size; ++i) frame[i] = static_cast<uint8_t>(random());
  return frame;
}

struct BatchShape {
  size_t records = 10000;
  uint32_t macs = 50;
  uint32_t firstMAC = 0;             // MAC numbers used: firstMAC .. firstMAC + macs - 1
  int64_t firstSecond = 1767225600;  // capture times spread evenly from here...
  int64_t seconds = 60;              // ...over this many seconds
  size_t exchangePort = 0;           // the port of every record...
  bool mixPorts = false;             // ...or each MAC's own port, for a fleet's worth of data
  uint64_t seed = 1;
};

// Records the way a capture session hands them to the upload task: frames of
// 60 to 300 bytes, a mix of labels and source MACs, the interface addresses
// shared by all records of one port.
inline std::vector<BadPacketText> daemonRecords(const BatchShape& shape) {
  static const std::vector<ExchangePort> ports = exchangePorts();
  std::mt19937_64 random(shape.seed);
  std::vector<BadPacketText> records;
  records.reserve(shape.records);
  const std::vector<std::string>& labels = ruleLabels();
  for (size_t i = 0; i < shape.records; ++i) {
    const uint32_t macIndex = shape.firstMAC + static_cast<uint32_t>(random() % shape.macs);
    BadPacketText record;
    record.SourceMAC = macNumber(macIndex);
    // Each MAC sticks to a few labels, as a misconfigured router does.
    record.TypeOfBad = labels[(macIndex * 7 + random() % 3) % labels.size()];
    record.FullPacket = SharedBytes::copyOf(frameFrom(record.SourceMAC, 60 + random() % 241, random));
    const int64_t offset = static_cast<int64_t>(i) * shape.seconds / static_cast<int64_t>(shape.records);
    record.TimeDetected = CaptureTime{shape.firstSecond + offset, static_cast<uint32_t>(random() % 1000000) * 1000, 0};
    const size_t port = shape.mixPorts ? (macIndex % ports.size()) : shape.exchangePort;
    record.InterfaceAddresses = ports[port].addresses;
    records.push_back(std::move(record));
  }
  return records;
}

inline std::string daemonJSON(const std::vector<BadPacketText>& records) {
  std::string out;
  if (Result<void> written = marshalBadPacketTexts(&records, out); !written)
    throw std::runtime_error(written.error().message);
  return out;
}

// The exchange the receiver gives records with these interface addresses
// (looked up once per port: a lookup walks the whole exchange table).
inline int64_t exchangeOf(const std::vector<std::string>& addresses) {
  static const std::vector<ExchangePort> ports = exchangePorts();
  for (const ExchangePort& port : ports) {
    if (*port.addresses == addresses) return port.exchangeId;
  }
  return ixsentry::exchangeOfAddresses(addresses);
}

// The records as the parser would hand them on, without going through JSON:
// the fill is setup, not what is measured.
inline std::vector<ReceivedFrame> receivedFrames(const BatchShape& shape) {
  std::vector<ReceivedFrame> frames;
  frames.reserve(shape.records);
  for (ixsentry::BadPacketText& record : daemonRecords(shape)) {
    ReceivedFrame frame;
    frame.sourceMAC = std::move(record.SourceMAC);
    frame.label = std::move(record.TypeOfBad);
    frame.frame = std::vector<uint8_t>(record.FullPacket.data(), record.FullPacket.data() + record.FullPacket.size());
    frame.captured = record.TimeDetected;
    frame.interfaceAddresses = *record.InterfaceAddresses;
    frame.exchangeId = exchangeOf(*record.InterfaceAddresses);
    frames.push_back(std::move(frame));
  }
  return frames;
}

// The database a benchmark runs against: the tests' own, with PostgreSQL
// named by IXSENTRY_BENCH_POSTGRESQL_URL. Null (with `skip` set) when the
// backend is not available.
inline std::unique_ptr<testing::TestDatabase> openBenchDatabase(const std::string& backend, std::string& skip) {
  auto database = std::make_unique<testing::TestDatabase>(backend, "IXSENTRY_BENCH_POSTGRESQL_URL");
  if (!database->skipReason().empty()) {
    skip = database->skipReason();
    return nullptr;
  }
  return database;
}

inline std::unique_ptr<Store> openMigratedStore(const testing::TestDatabase& database) {
  Result<std::unique_ptr<Store>> store = openStore(database.location());
  Result<void> migrated = store ? (*store)->migrate() : std::unexpected(store.error());
  if (!migrated) throw std::runtime_error("store: " + migrated.error().message);
  return std::move(*store);
}

// A database filled as uploads over a stretch of time would leave it:
// `records` known-bad records spread evenly over `days` days from
// `firstSecond`, stored through Store::storeBatch `recordsPerBatch` at a
// time (frames, history and incidents alike), each batch from `macs` source
// MACs on their own exchange ports. With `rotateMACs` each batch takes its
// MACs further along a ring of 1,000, so that the senders change over time
// as at an exchange. Returns the seconds the fill took.
struct StoredSpread {
  size_t records = 1000000;
  size_t recordsPerBatch = 50000;
  uint32_t macs = 1000;
  bool rotateMACs = false;
  int64_t days = 30;
  int64_t firstSecond = 1767225600;
};

inline double fillStore(Store& store, const StoredSpread& spread) {
  const auto started = std::chrono::steady_clock::now();
  const size_t batches = std::max<size_t>(1, spread.records / spread.recordsPerBatch);
  for (size_t i = 0; i < batches; ++i) {
    BatchShape shape;
    shape.records = spread.recordsPerBatch;
    shape.macs = spread.macs;
    if (spread.rotateMACs) shape.firstMAC = static_cast<uint32_t>((i * 37) % (1000 - spread.macs));
    shape.mixPorts = true;
    shape.seconds = spread.days * 86400 / static_cast<int64_t>(batches);
    shape.firstSecond = spread.firstSecond + static_cast<int64_t>(i) * shape.seconds;
    shape.seed = 100 + i;
    ReceivedBatch batch;
    batch.sender = "192.0.2.7";
    batch.receivedAt = shape.firstSecond + shape.seconds;
    batch.frames = receivedFrames(shape);
    if (auto stored = store.storeBatch(batch); !stored) throw std::runtime_error("fill: " + stored.error().message);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// A receiver on a loopback port over `store`, with a client posting to it the
// way the daemon's upload task does.
class RunningReceiver {
 public:
  // `adjust` may change the settings before the server starts.
  RunningReceiver(Store& store, std::function<int64_t()> now = nullptr,
                  const std::function<void(ServerSettings&)>& adjust = nullptr) {
    ServerSettings settings;
    settings.allowFrom = {*IPPrefix::parse("127.0.0.0/8")};
    settings.now = std::move(now);
    if (adjust) adjust(settings);
    server_ = std::make_unique<ReceiverServer>(store, settings);
    Result<int> bound = server_->bind("127.0.0.1", 0);
    if (!bound) throw std::runtime_error("bind failed: " + bound.error().message);
    port_ = *bound;
    thread_ = std::thread([this] { server_->serve(); });
    server_->waitUntilReady();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(120, 0);
    client_->set_write_timeout(120, 0);
    client_->set_keep_alive(true);
  }
  ~RunningReceiver() {
    server_->stop();
    thread_.join();
  }

  httplib::Client& client() { return *client_; }

 private:
  std::unique_ptr<ReceiverServer> server_;
  int port_ = 0;
  std::thread thread_;
  std::unique_ptr<httplib::Client> client_;
};

}  // namespace ixsentry::receiver::bench
