#include "upload/collector.h"

#include <array>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "common/counters.h"
#include "common/log.h"
#include "pcap/pcap_writer.h"
#include "upload/submit.h"

namespace ixsentry {
namespace {

std::vector<uint8_t> newUnknownBatch() {
  std::vector<uint8_t> buf;
  writePcapFileHeader(buf, pcapSnapLength, pcapLinkTypeEthernet);
  return buf;
}

// Starting a thread fails only when the host is out of threads or memory.
// The collector must keep draining the queues (capture workers block on the
// known-bad one), so the batch is given up, like one whose upload failed.
template <typename StartThread>
void startUploadTask(StartThread start) {
  try {
    start();
  } catch (const std::system_error& error) {
    logf("Could not start an upload task, batch dropped: %v", error.what());
  }
}

}  // namespace

ReadySourceChooser uniformChooser(uint64_t seed) {
  return [engine = std::mt19937_64(seed)](size_t count) mutable {
    return std::uniform_int_distribution<size_t>(0, count - 1)(engine);
  };
}

Collector::Collector(BadPacketQueue& badpackets, BadPacketQueue& unknownpackets, CollectorHooks hooks)
    : badpackets_(badpackets),
      unknownpackets_(unknownpackets),
      hooks_(std::move(hooks)),
      submissionTicker_(*hooks_.clock, submissionPeriod),
      forceUploadUnknownsTicker_(*hooks_.clock, forceUploadUnknownsPeriod) {
  // A wiring fault at start-up, not a runtime condition: with two hubs the
  // collector could sleep through items on the queue it is not waiting on.
  if (&badpackets.hub() != &unknownpackets.hub()) {
    throw std::invalid_argument("collector queues must share one EventHub");
  }
  unknownPacketsPCAPbuf_ = newUnknownBatch();
}

CollectorEvent Collector::runTurn() {
  EventHub& hub = badpackets_.hub();
  std::unique_lock<std::mutex> lock(hub.mutex);
  std::array<CollectorEvent, 4> ready{};
  size_t readyCount = 0;
  std::chrono::steady_clock::time_point now;
  for (;;) {
    now = hooks_.clock->monotonicNow();
    readyCount = 0;
    if (submissionTicker_.due(now)) ready[readyCount++] = CollectorEvent::submissionTick;
    if (badpackets_.hasItemsLocked()) ready[readyCount++] = CollectorEvent::knownBadRecord;
    if (unknownpackets_.hasItemsLocked()) ready[readyCount++] = CollectorEvent::unknownSample;
    if (forceUploadUnknownsTicker_.due(now)) ready[readyCount++] = CollectorEvent::forceUploadUnknownsTick;
    if (readyCount > 0) break;
    auto nextTick = std::min(submissionTicker_.nextTick(), forceUploadUnknownsTicker_.nextTick());
    hub.itemArrived.wait_for(lock, nextTick - now);
  }

  // No priority among ready sources: a steady stream on one queue must not
  // starve the other queue or hold back a tick.
  CollectorEvent chosen = ready[readyCount == 1 ? 0 : hooks_.chooseReady(readyCount) % readyCount];
  switch (chosen) {
    case CollectorEvent::submissionTick:
      submissionTicker_.take(now);
      lock.unlock();
      handleSubmissionTick();
      break;
    case CollectorEvent::knownBadRecord: {
      BadPacket bp = std::move(*badpackets_.takeLocked(lock));
      lock.unlock();
      handleKnownBad(std::move(bp));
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
  if (badBuffer_.empty()) return;
  // The batch goes to the upload task whole; a fresh list takes its place
  // rather than clearing one the task may still be reading.
  std::vector<BadPacket> batch = std::exchange(badBuffer_, std::vector<BadPacket>{});
  hooks_.startBadUpload(std::move(batch));
}

void Collector::handleKnownBad(BadPacket bp) { badBuffer_.push_back(std::move(bp)); }

void Collector::handleUnknown(const BadPacket& unk) {
  // Counted before the write, so a refused record still counts towards the
  // batch size.
  ++unknownPacketsPCAPCount_;
  raiseCounter(totalUnknownBadPackets);

  // The seconds are when the collector took the sample, not the capture
  // time; the microseconds carry the exchange LAN id.
  SampleTimestamp stamp = horribleHack(hooks_.clock->wallNow(), unk.InterfacePDBixID);
  auto frameLength = static_cast<uint32_t>(unk.FullPacket.size());
  PcapRecordHeader header{static_cast<uint32_t>(stamp.seconds), stamp.microseconds, frameLength, frameLength};
  (void)writePcapRecord(unknownPacketsPCAPbuf_, header, unk.FullPacket.span());

  if (unknownPacketsPCAPCount_ > unknownBatchLimit) flushUnknownBatch();
}

void Collector::handleForceUploadUnknownsTick() {
  if (unknownPacketsPCAPCount_ >= 1) flushUnknownBatch();
}

void Collector::flushUnknownBatch() {
  // Every upload is a complete pcap file of its own: the task owns the old
  // buffer, and a new one opens with its own file header.
  std::vector<uint8_t> batch = std::exchange(unknownPacketsPCAPbuf_, newUnknownBatch());
  unknownPacketsPCAPCount_ = 0;
  hooks_.startUnknownUpload(std::move(batch));
}

void runCollector(BadPacketQueue& badpackets, BadPacketQueue& unknownpackets, std::string endpoint,
                  std::string unknownEndpoint) {
  CollectorHooks hooks;
  hooks.clock = &systemClock();
  hooks.chooseReady = uniformChooser(std::random_device{}());
  hooks.startBadUpload = [endpoint = std::move(endpoint)](std::vector<BadPacket> packets) {
    startUploadTask([&] { std::thread(submitBadPackets, std::move(packets), endpoint).detach(); });
  };
  hooks.startUnknownUpload = [unknownEndpoint = std::move(unknownEndpoint)](std::vector<uint8_t> buf) {
    startUploadTask([&] { std::thread(submitUnknownPacketspcap, std::move(buf), unknownEndpoint).detach(); });
  };
  Collector collector(badpackets, unknownpackets, std::move(hooks));
  collector.runForever();
}

}  // namespace ixsentry
