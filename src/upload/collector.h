// The collector: the single consumer of both queues, on the main thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "badpackettypes/bad_packet.h"
#include "common/clock.h"
#include "pcap/sample_timestamp.h"
#include "upload/ticker.h"

namespace ixsentry {

// Gathers known-bad records into one batch per minute and unknown samples into
// an in-memory pcap file, handing each finished batch to an upload task.
// Never returns.
[[noreturn]] void runCollector(BadPacketQueue& badpackets, BadPacketQueue& unknownpackets, std::string endpoint,
                               std::string unknownEndpoint);

inline constexpr std::chrono::seconds submissionPeriod{60};
inline constexpr std::chrono::seconds forceUploadUnknownsPeriod{3600};
// The unknown batch is handed over once it holds more than this many samples,
// so a full batch holds 1001.
inline constexpr int64_t unknownBatchLimit = 1000;

// Picks one of `count` ready sources (count >= 1), uniformly at random.
using ReadySourceChooser = std::function<size_t(size_t count)>;
ReadySourceChooser uniformChooser(uint64_t seed);

// Everything the collector needs from outside, so that tests can drive it.
struct CollectorHooks {
  const Clock* clock = nullptr;  // tickers (monotonic) and sample timestamps (wall)
  ReadySourceChooser chooseReady;
  // Each receives a finished batch for its own and must not block for long:
  // the real ones start an upload task and return.
  std::function<void(std::vector<BadPacket>)> startBadUpload;
  std::function<void(std::vector<uint8_t>)> startUnknownUpload;
};

// What one turn of the collector handled.
enum class CollectorEvent { submissionTick, knownBadRecord, unknownSample, forceUploadUnknownsTick };

class Collector {
 public:
  // Both queues must share one EventHub: the collector waits for either of
  // them and for its tickers with one wait on that hub.
  Collector(BadPacketQueue& badpackets, BadPacketQueue& unknownpackets, CollectorHooks hooks);
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Waits until at least one source is ready, handles exactly one event from
  // a ready source chosen at random, and says which it was.
  CollectorEvent runTurn();
  [[noreturn]] void runForever();

  size_t bufferedBadRecords() const { return badBuffer_.size(); }
  int64_t unknownSampleCount() const { return unknownPacketsPCAPCount_; }
  const std::vector<uint8_t>& unknownBatch() const { return unknownPacketsPCAPbuf_; }

 private:
  void handleSubmissionTick();
  void handleKnownBad(BadPacket bp);
  void handleUnknown(const BadPacket& unk);
  void handleForceUploadUnknownsTick();
  void flushUnknownBatch();

  BadPacketQueue& badpackets_;
  BadPacketQueue& unknownpackets_;
  CollectorHooks hooks_;

  Ticker submissionTicker_;
  std::vector<BadPacket> badBuffer_;
  std::vector<uint8_t> unknownPacketsPCAPbuf_;
  int64_t unknownPacketsPCAPCount_ = 0;
  Ticker forceUploadUnknownsTicker_;
};

}  // namespace ixsentry
