/*
 * Runs the event loop that turns two packet queues and two timers into uploads. runTurn sleeps on
 * the queues' shared hub until a source is ready, takes one event under the hub's mutex and
 * handles it with the mutex released. Known-bad records gather in openMinute_, while pairs_ counts
 * what each pair kept, until the submission tick passes the batch to the report line. Unknown
 * samples go into an in-memory pcap that is passed on when full or on the slower tick. The open
 * batches and their counts belong to the single consumer thread, so handlers use them without a
 * lock.
 */
#include "upload/collector.h"

#include <array>
#include <cstdlib>
#include <mutex>
#include <random>
#include <utility>

#include "common/counters.h"
#include "common/log.h"
#include "decoder/mac_text.h"
#include "pcap/pcap_writer.h"
#include "upload/submit.h"

namespace ixsentry {
namespace {

std::vector<uint8_t> newUnknownBatch() {
  std::vector<uint8_t> buf;
  writePcapFileHeader(buf, pcapSnapLength, pcapLinkTypeEthernet);
  return buf;
}

// Pairs named in the minute's withheld line.
constexpr size_t loudestPairsShown = 5;

}  // namespace

// The returned function owns its engine, so equal seeds give equal sequences. Both bounds are
// inclusive, and a count of 0 would wrap the upper one around.
ReadySourceChooser uniformChooser(uint64_t seed) {
  return [engine = std::mt19937_64(seed)](size_t count) mutable {
    return std::uniform_int_distribution<size_t>(0, count - 1)(engine);
  };
}

CodedResult<std::unique_ptr<Collector>, CollectorFault> Collector::create(BadPacketQueue& badpackets,
                                                                          BadPacketQueue& unknownpackets,
                                                                          CollectorHooks hooks) {
  using Failure = CodedError<CollectorFault>;
  if (&badpackets.hub() != &unknownpackets.hub()) {
    return std::unexpected(Failure{CollectorFault::QueuesOnTwoHubs, "collector queues must share one EventHub"});
  }
  if (hooks.reports == nullptr || hooks.pcaps == nullptr) {
    return std::unexpected(Failure{CollectorFault::NoUploadLines, "collector needs upload lines"});
  }
  // The constructor is private, so std::make_unique cannot call it. It dereferences hooks.clock,
  // which must therefore be set.
  return std::unique_ptr<Collector>(new Collector(badpackets, unknownpackets, std::move(hooks)));
}

// The tickers read the clock from hooks_, not from the parameter, which has been moved from by
// then. This relies on hooks_ being declared before them in the class.
Collector::Collector(BadPacketQueue& badpackets, BadPacketQueue& unknownpackets, CollectorHooks hooks)
    : badpackets_(badpackets),
      unknownpackets_(unknownpackets),
      hooks_(std::move(hooks)),
      submissionTicker_(*hooks_.clock, submissionPeriod),
      forceUploadUnknownsTicker_(*hooks_.clock, forceUploadUnknownsPeriod) {
  unknownPacketsPCAPbuf_ = newUnknownBatch();
}

CollectorEvent Collector::runTurn() {
  EventHub& hub = badpackets_.hub();
  std::unique_lock<std::mutex> lock(hub.mutex);
  std::array<CollectorEvent, 4> ready{};
  size_t readyCount = 0;
  std::chrono::steady_clock::time_point now;
  // Every source is checked again after each wake-up, so a spurious or early one only costs
  // another round.
  for (;;) {
    now = hooks_.clock->monotonicNow();
    readyCount = 0;
    if (submissionTicker_.due(now)) ready[readyCount++] = CollectorEvent::submissionTick;
    if (badpackets_.hasItemsLocked()) ready[readyCount++] = CollectorEvent::knownBadRecord;
    if (unknownpackets_.hasItemsLocked()) ready[readyCount++] = CollectorEvent::unknownSample;
    if (forceUploadUnknownsTicker_.due(now)) ready[readyCount++] = CollectorEvent::forceUploadUnknownsTick;
    if (readyCount > 0) break;
    // Sleeps no longer than the nearer tick; an arriving item can end the wait sooner. The wait
    // releases the mutex, so producers can add items meanwhile.
    auto nextTick = std::min(submissionTicker_.nextTick(), forceUploadUnknownsTicker_.nextTick());
    hub.itemArrived.wait_for(lock, nextTick - now);
  }

  // No priority among ready sources: a steady stream on one queue must not
  // starve the other queue or hold back a tick.
  CollectorEvent chosen = ready[readyCount == 1 ? 0 : hooks_.chooseReady(readyCount) % readyCount];
  // Each case consumes its source before unlocking and handles it afterwards, so slow handling
  // does not hold up the producers. Sources that were not chosen stay ready for a later turn.
  switch (chosen) {
    case CollectorEvent::submissionTick:
      submissionTicker_.take(now);
      lock.unlock();
      handleSubmissionTick();
      break;
    case CollectorEvent::knownBadRecord: {
      // The queue cannot be empty here: the mutex has been held since hasItemsLocked() said so.
      BadPacket bp = std::move(*badpackets_.takeLocked(lock));
      lock.unlock();
      handleKnownBad(bp);
      break;
    }
    case CollectorEvent::unknownSample: {
      BadPacket unk = std::move(*unknownpackets_.takeLocked(lock));
      lock.unlock();
      handleUnknown(unk);
      break;
    }
    case CollectorEvent::forceUploadUnknownsTick:
      forceUploadUnknownsTicker_.take(now);
      lock.unlock();
      handleForceUploadUnknownsTick();
      break;
  }
  return chosen;
}

void Collector::runForever() {
  for (;;) runTurn();
}

void Collector::handleSubmissionTick() {
  // Must run before the resets below, because the log line reads the open minute and the pair
  // counts.
  if (minuteWithheld_ > 0) logWithheld();
  HeldReport report;
  report.withheld = minuteWithheld_ + droppedWithheld_;
  // A minute that kept nothing is still sent when records were withheld, so that their number is
  // reported.
  if (openMinute_.empty() && report.withheld == 0) return;
  // The minute goes to the upload line whole; a fresh one takes its place.
  report.records = std::exchange(openMinute_, ReportBatch{});
  // Waiting reports count against the same budget as the open minute, so spare capacity would take
  // room from new records.
  report.records.shrinkToFit();
  // Every pair starts the next minute as unseen, with its full cap and access to the reserve.
  pairs_.clear();
  minuteWithheld_ = 0;
  uncountedPairsWithheld_ = 0;
  droppedWithheld_ = 0;
  hooks_.reports->hold(std::move(report));
}

// Weighs the open minute and the report line together and drops one waiting batch per round until
// the cost fits. It leaves openMinute_ and pairs_ untouched, so the caller's cost and pair pointer
// stay valid.
bool Collector::makeRoom(size_t cost, size_t limit) {
  for (;;) {
    if (openMinuteBytes() + hooks_.reports->bytes() + cost <= limit) return true;
    std::optional<HeldReport> dropped = hooks_.reports->dropOldestWaiting();
    if (!dropped) return false;
    logf("Dropped a waiting batch of %d known bad packets to stay within the report memory budget",
         dropped->records.size());
    // Carries the whole loss forward: a dropped batch of 500 records that had itself withheld 20
    // adds 520.
    droppedWithheld_ += static_cast<int64_t>(dropped->records.size()) + dropped->withheld;
  }
}

// `pair` is null for a pair with no kept record this minute. Such a pair is not added to the
// counts, as that could need the very memory that ran out.
void Collector::withhold(PairCount* pair) {
  ++minuteWithheld_;
  raiseCounter(totalWithheldBadPackets);
  if (pair != nullptr) {
    ++pair->withheld;
  } else {
    ++uncountedPairsWithheld_;
  }
}

void Collector::handleKnownBad(const BadPacket& bp) {
  const ReportLimits& limits = hooks_.limits;
  const PairKey key = pairKey(bp.SourceMAC, bp.TypeOfBad);
  PairCount* pair = pairs_.find(key);
  // Both conditions must hold: a pair may pass its cap as long as the open minute is below its
  // share.
  if (pair != nullptr && pair->kept >= limits.perPairCap && openMinuteBytes() >= limits.minuteShare()) {
    return withhold(pair);
  }
  // A pair's first record may use the reserve that the others leave free.
  const size_t limit = pair == nullptr ? limits.recordsBudget() : limits.recordsBudget() - limits.newPairReserve();
  // With a records budget of 80 MB the reserve is 10 MB: known pairs stop at 70 MB, while a new
  // pair's first record may go up to 80. A new pair also pays for any growth of the pair table.
  const size_t cost = openMinute_.costOf(bp) + (pair == nullptr ? pairs_.growthCost() : 0);
  if (!makeRoom(cost, limit)) return withhold(pair);
  if (Result<void> kept = openMinute_.append(bp); !kept) {
    logf("Could not keep a known bad packet: %v", kept.error().message);
    return;
  }
  // The pair is added only after its record was kept, so a failed append leaves no entry that
  // would make the pair look known.
  if (pair == nullptr) pair = &pairs_.insert(key);
  ++pair->kept;
}

void Collector::logWithheld() const {
  std::string pairs;
  for (const PairCount& pair : pairs_.loudestWithheld(loudestPairsShown)) {
    if (!pairs.empty()) pairs += ", ";
    pairs += macText(pairMAC(pair.key)) + " " + labelText(pairLabel(pair.key)) + " " + std::to_string(pair.withheld);
  }
  // Counts all pairs with withheld records, not just those named: with 8 of them the line names 5
  // and ends in "and 3 more pairs".
  const size_t counted = pairs_.withheldPairs();
  if (counted > loudestPairsShown) pairs += " and " + std::to_string(counted - loudestPairsShown) + " more pairs";
  if (uncountedPairsWithheld_ > 0) {
    if (!pairs.empty()) pairs += ", ";
    pairs += std::to_string(uncountedPairsWithheld_) + " of new pairs";
  }
  logf("Withheld %d known bad packets of the last minute over the storm limits (kept %d): %v", minuteWithheld_,
       openMinute_.size(), pairs);
}

void Collector::handleUnknown(const BadPacket& unk) {
  // Counted before the write, so a refused record still counts towards the
  // batch size.
  ++unknownPacketsPCAPCount_;
  raiseCounter(totalUnknownBadPackets);

  // The seconds are when the collector took the sample, not the capture
  // time; the microseconds carry the exchange LAN id.
  SampleTimestamp stamp = unknownSampleTimestamp(hooks_.clock->wallNow(), unk.InterfacePDBixID);
  auto frameLength = static_cast<uint32_t>(unk.FullPacket.size());
  // The captured and the original length are the same, so the file shows each frame as complete.
  PcapRecordHeader header{static_cast<uint32_t>(stamp.seconds), stamp.microseconds, frameLength, frameLength};
  (void)writePcapRecord(unknownPacketsPCAPbuf_, header, unk.FullPacket.span());

  if (unknownPacketsPCAPCount_ > unknownBatchLimit) flushUnknownBatch();
}

void Collector::handleForceUploadUnknownsTick() {
  // The sample count decides, not the buffer's size, since even an empty batch holds the pcap file
  // header. The tick keeps its own period: a batch flushed for its size does not postpone it.
  if (unknownPacketsPCAPCount_ >= 1) flushUnknownBatch();
}

void Collector::flushUnknownBatch() {
  // Every upload is a complete pcap file of its own: the upload line owns
  // the old buffer, and a new one opens with its own file header.
  HeldPcap pcap{std::exchange(unknownPacketsPCAPbuf_, newUnknownBatch())};
  unknownPacketsPCAPCount_ = 0;
  // Makes room before adding: with 8 files waiting one is dropped, and the new file brings the
  // number back to 8.
  while (hooks_.pcaps->waiting() >= pcapUploadsWaiting) {
    std::optional<HeldPcap> dropped = hooks_.pcaps->dropOldestWaiting();
    // An upload thread may have taken the last waiting file since the count was read, which leaves
    // nothing to drop.
    if (!dropped) break;
    logf("Dropped a waiting upload of %v of unknown packets: the endpoint is not taking them",
         ByteCountIEC(static_cast<int64_t>(dropped->file.size())));
  }
  hooks_.pcaps->hold(std::move(pcap));
}

void runCollector(BadPacketQueue& badpackets, BadPacketQueue& unknownpackets, std::string endpoint,
                  std::string unknownEndpoint) {
  // Both live as long as the process: the upload threads refer to them.
  static UploadLine<HeldReport> reports;
  static UploadLine<HeldPcap> pcaps;
  startReportUploads(reports, endpoint);
  startPcapUploads(pcaps, unknownEndpoint);
  CollectorHooks hooks;
  hooks.clock = &systemClock();
  // A fresh random seed for each run; a fixed one would repeat the same choices.
  hooks.chooseReady = uniformChooser(std::random_device{}());
  hooks.reports = &reports;
  hooks.pcaps = &pcaps;
  CodedResult<std::unique_ptr<Collector>, CollectorFault> collector =
      Collector::create(badpackets, unknownpackets, std::move(hooks));
  if (!collector) {
    // The daemon wires both queues to one hub and names both lines: this
    // is a fault of the program, not of its surroundings.
    logf("cannot start the collector: %v", collector.error().message);
    std::exit(1);
  }
  (*collector)->runForever();
}

}  // namespace ixsentry
