// The collector: the single consumer of both queues, on the main thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "upload/pair_counts.h"
#include "upload/report_batch.h"
#include "upload/submit.h"
#include "upload/ticker.h"
#include "upload/upload_line.h"
#include "wire/bad_packet.h"
#include "wire/sample_timestamp.h"

namespace ixsentry {

// Gathers known-bad records into one batch per minute and unknown samples into
// an in-memory pcap file, handing each finished batch to the upload threads.
// Never returns.
[[noreturn]] void runCollector(BadPacketQueue& badpackets, BadPacketQueue& unknownpackets, std::string endpoint,
                               std::string unknownEndpoint);

inline constexpr std::chrono::seconds submissionPeriod{60};
inline constexpr std::chrono::seconds forceUploadUnknownsPeriod{3600};
// The unknown batch is handed over once it holds more than this many samples,
// so a full batch holds 1001.
inline constexpr int64_t unknownBatchLimit = 1000;

// How much memory reports may hold, and how a storm is kept representative.
//
// All known-bad records held by the daemon (the open minute, its per-pair
// counts, finished minutes waiting for or in upload) stay within
// recordsBudget(); the JSON bodies being written by the upload threads, one
// each of at most bodyBytes, take the rest of budgetBytes. Until the open
// minute holds minuteShare() bytes it keeps every record; past that, a
// (source MAC, label) pair keeps at most perPairCap records a minute, so
// that one loud pair cannot crowd out the rest. The last newPairReserve()
// bytes are kept for the first record of pairs not yet seen this minute.
// When the budget is reached, minutes waiting for upload give way, oldest
// first; only then are records withheld. Withheld records are counted.
struct ReportLimits {
  size_t budgetBytes = IXSENTRY_REPORT_BUDGET_BYTES;
  size_t bodyBytes = reportBodyLimit;
  size_t uploadThreads = reportUploadThreads;
  uint32_t perPairCap = IXSENTRY_REPORT_PAIR_CAP;

  size_t recordsBudget() const { return budgetBytes - uploadThreads * bodyBytes; }
  size_t minuteShare() const { return recordsBudget() / 2; }
  size_t newPairReserve() const { return recordsBudget() / 8; }
};

// Unknown pcap files waiting for upload beyond this many give way, oldest
// first: they are samples, and each may hold megabytes.
inline constexpr size_t pcapUploadsWaiting = 8;

// Picks one of `count` ready sources (count >= 1), uniformly at random.
using ReadySourceChooser = std::function<size_t(size_t count)>;
ReadySourceChooser uniformChooser(uint64_t seed);

// Everything the collector needs from outside, so that tests can drive it.
struct CollectorHooks {
  const Clock* clock = nullptr;  // tickers (monotonic) and sample timestamps (wall)
  ReadySourceChooser chooseReady;
  // Where finished batches wait for their upload threads.
  UploadLine<HeldReport>* reports = nullptr;
  UploadLine<HeldPcap>* pcaps = nullptr;
  ReportLimits limits;
};

// What one turn of the collector handled.
enum class CollectorEvent { submissionTick, knownBadRecord, unknownSample, forceUploadUnknownsTick };

// Why a collector could not be made: a wiring fault at start-up.
enum class CollectorFault {
  // With two hubs the collector could sleep through items on the queue it is
  // not waiting on.
  QueuesOnTwoHubs,
  NoUploadLines,
};

class Collector {
 public:
  // Both queues must share one EventHub: the collector waits for either of
  // them and for its tickers with one wait on that hub; and the hooks must
  // name both upload lines.
  static CodedResult<std::unique_ptr<Collector>, CollectorFault> create(BadPacketQueue& badpackets,
                                                                        BadPacketQueue& unknownpackets,
                                                                        CollectorHooks hooks);
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Waits until at least one source is ready, handles exactly one event from
  // a ready source chosen at random, and says which it was.
  CollectorEvent runTurn();
  [[noreturn]] void runForever();

  size_t bufferedBadRecords() const { return openMinute_.size(); }
  // Heap held by the open minute: its records and its per-pair counts.
  size_t openMinuteBytes() const { return openMinute_.bytes() + pairs_.bytes(); }
  int64_t unknownSampleCount() const { return unknownPacketsPCAPCount_; }
  const std::vector<uint8_t>& unknownBatch() const { return unknownPacketsPCAPbuf_; }

 private:
  Collector(BadPacketQueue& badpackets, BadPacketQueue& unknownpackets, CollectorHooks hooks);

  void handleSubmissionTick();
  void handleKnownBad(const BadPacket& bp);
  // Makes room for `cost` more bytes of the open minute under `limit`,
  // dropping waiting minutes, oldest first; false when there is none left.
  bool makeRoom(size_t cost, size_t limit);
  void withhold(PairCount* pair);
  void logWithheld() const;
  void handleUnknown(const BadPacket& unk);
  void handleForceUploadUnknownsTick();
  void flushUnknownBatch();

  BadPacketQueue& badpackets_;
  BadPacketQueue& unknownpackets_;
  CollectorHooks hooks_;

  Ticker submissionTicker_;
  ReportBatch openMinute_;
  PairCounts pairs_;
  int64_t minuteWithheld_ = 0;
  // Withheld records of pairs that found no room in the pair counts.
  int64_t uncountedPairsWithheld_ = 0;
  // Records of waiting minutes dropped to make room, with what those had
  // withheld: sent as withheld with the next minute.
  int64_t droppedWithheld_ = 0;
  std::vector<uint8_t> unknownPacketsPCAPbuf_;
  int64_t unknownPacketsPCAPCount_ = 0;
  Ticker forceUploadUnknownsTicker_;
};

}  // namespace ixsentry
