/*
 * Gathers one interface's minute into tables of claims, queries and frame sources, plus example
 * frames for the claims, within a limit on keys and a heap budget. observe() decodes a frame,
 * counts its source and passes what the frame states or asks to claim() and query(), which find or
 * create the entry by key. New keys that do not fit are counted as dropped, while known ones go on
 * counting. takeMinute() copies everything into the document and rewinds the tables without
 * freeing them. There is no locking, so one thread must make all the calls.
 */
#include "arpnd/minute_observer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace ixsentry::arpnd {
namespace {

// Index slots hold entry numbers, and this value marks a slot without one.
constexpr uint32_t emptySlot = std::numeric_limits<uint32_t>::max();
constexpr size_t firstCapacity = 64;
constexpr size_t firstExampleBytes = 4096;

struct KeyParts {
  IPAddress address;
  MACAddress mac{};
  uint8_t kind = 0;
};

// The address in the first two words, then family, MAC and kind.
template <typename Key>
Key makeKey(const IPAddress& address, const MACAddress& mac, uint8_t kind) {
  // The words are only hashed and compared in memory, so the host's byte order does not matter.
  // The layout of the tail must match keyParts, which takeMinute uses to get the fields back.
  Key key;
  std::memcpy(key.words.data(), address.bytes.data(), 16);
  uint8_t tail[8] = {static_cast<uint8_t>(address.isIPv4), mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], kind};
  std::memcpy(&key.words[2], tail, 8);
  return key;
}

template <typename Key>
KeyParts keyParts(const Key& key) {
  KeyParts parts;
  std::memcpy(parts.address.bytes.data(), key.words.data(), 16);
  uint8_t tail[8];
  std::memcpy(tail, &key.words[2], 8);
  parts.address.isIPv4 = tail[0] != 0;
  std::copy(tail + 1, tail + 7, parts.mac.begin());
  parts.kind = tail[7];
  return parts;
}

// The tables take the slot from the low bits. Multiplication carries only upwards, so the shift
// brings the high half back down to let every input bit reach them.
template <typename Key>
uint64_t hashKey(const Key& key) {
  uint64_t hash = 0x9e3779b97f4a7c15ull;
  for (uint64_t word : key.words) {
    hash = (hash ^ word) * 0xff51afd7ed558ccdull;
    hash ^= hash >> 32;
  }
  return hash;
}

IPAddress ipv4(const IPv4Address& raw) { return IPAddress::fromIPv4(raw); }
IPAddress ipv6(const IPv6Address& raw) {
  IPAddress address;
  address.bytes = raw;
  return address;
}

// Signed 64-bit nanoseconds reach about 292 years either side of 1970.
int64_t nanosecondsOf(const CaptureTime& time) {
  return time.unixSeconds * 1'000'000'000 + static_cast<int64_t>(time.nanoseconds);
}

// Division rounds towards zero, so a negative remainder takes one second off: -1 becomes second -1
// with 999999999 nanoseconds, keeping the fraction non-negative.
CaptureTime captureTimeOf(int64_t nanoseconds) {
  const int64_t seconds = nanoseconds / 1'000'000'000 - (nanoseconds % 1'000'000'000 < 0 ? 1 : 0);
  return CaptureTime{seconds, static_cast<uint32_t>(nanoseconds - seconds * 1'000'000'000), 0};
}

// Example frames are kept in chunks of this size (a larger frame gets a
// chunk of its own size).
size_t exampleChunkBytes(size_t heapBytes) { return std::clamp<size_t>(heapBytes / 32, 1024, 1 << 20); }

}  // namespace

MinuteObserver::MinuteObserver(ObserverLimits limits) : limits_(limits) {
  // What the keys need at their limit: the largest entries, and an index
  // twice as long while it is being rebuilt. The examples get the rest, or a
  // quarter of a budget too small for that.
  const size_t indexBytes = std::bit_ceil(std::max<size_t>(limits.keys, 1) * 2) * sizeof(uint32_t);
  const size_t reserve = limits.keys * sizeof(ClaimEntry) + indexBytes * 3 / 2;
  exampleBudget_ = reserve < limits.heapBytes ? limits.heapBytes - reserve : limits.heapBytes / 4;
}

// Counts allocated storage, not storage in use, because buffers kept from earlier minutes still
// weigh on the budget.
size_t MinuteObserver::heapBytes() const {
  return claims_.bytes() + queries_.bytes() + sources_.bytes() + examples_.bytes() + exampleChunkBytes_ +
         exampleChunks_.capacity() * sizeof(ExampleChunk) + ownMACs_.capacity() * sizeof(MACAddress) +
         ownAddresses_.capacity() * sizeof(IPAddress);
}

bool MinuteObserver::isOwn(const MACAddress& mac) const {
  return std::find(ownMACs_.begin(), ownMACs_.end(), mac) != ownMACs_.end();
}

// Makes room for one more entry: a new chunk when the last is full, a
// doubled index when it would be more than half full; only when the budget
// holds the new buffers beside the old ones.
template <typename Entry>
bool MinuteObserver::grow(Table<Entry>& table) {
  if (table.chunk == 0) {
    // Chosen once per table, since finding an entry by number needs chunks of equal length. A
    // budget of 1 MiB and entries of 64 bytes give 1048576 / 256 / 64 = 64, unless chunkEntries is
    // lower.
    table.chunk = std::bit_floor(std::clamp<size_t>(limits_.heapBytes / 256 / sizeof(Entry), 16, chunkEntries));
  }
  const size_t chunk = table.chunk;
  const bool newChunk = table.count == table.chunks.size() * chunk;
  // At least half the slots stay empty: 64 slots serve 32 entries, and the 33rd doubles them to
  // 128.
  const bool newIndex = (table.count + 1) * 2 > table.index.size();
  const size_t slots = newIndex ? std::max<size_t>(64, table.index.size() * 2) : table.index.size();
  size_t added = newChunk ? chunk * sizeof(Entry) : 0;
  if (newChunk && table.chunks.size() == table.chunks.capacity())
    added += (table.chunks.size() + 1) * 2 * sizeof(void*);
  if (newIndex) added += slots * sizeof(uint32_t);
  // The buffers are untouched up to here, so a refused table keeps working for the keys it has.
  if (!fits(added)) return false;
  if (newChunk) {
    if (table.chunks.size() == table.chunks.capacity()) table.chunks.reserve((table.chunks.size() + 1) * 2);
    table.chunks.push_back(std::make_unique<Entry[]>(chunk));
  }
  if (newIndex) {
    // The old index can go before the new one is filled, because each entry carries its key and
    // the index is rebuilt from the entries. They stay in their chunks and keep their numbers.
    std::vector<uint32_t>().swap(table.index);
    table.index.assign(slots, emptySlot);
    const size_t mask = slots - 1;
    for (uint32_t i = 0; i < table.count; ++i) {
      size_t slot = hashKey(table.at(i).key) & mask;
      while (table.index[slot] != emptySlot) slot = (slot + 1) & mask;
      table.index[slot] = i;
    }
  }
  return true;
}
template <typename Entry>
Entry* MinuteObserver::findOrAdd(Table<Entry>& table, const Key& key) {
  const uint64_t hash = hashKey(key);
  if (!table.index.empty()) {
    const size_t mask = table.index.size() - 1;
    // Ends because grow() keeps empty slots in the index. Entries are not removed singly, so the
    // first empty slot proves the key absent.
    for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
      const uint32_t at = table.index[slot];
      if (at == emptySlot) break;
      if (table.at(at).key == key) return &table.at(at);
    }
  }
  // Tested after the search, so keys already present go on counting when the limit is reached.
  if (keys() >= limits_.keys) return nullptr;
  const bool full = table.chunk == 0 || table.count == table.chunks.size() * table.chunk ||
                    (table.count + 1) * 2 > table.index.size();
  if (full && !grow(table)) return nullptr;
  // Taken again because grow() may have doubled the index, which changes the key's slot.
  const size_t mask = table.index.size() - 1;
  size_t slot = hash & mask;
  while (table.index[slot] != emptySlot) slot = (slot + 1) & mask;
  table.index[slot] = static_cast<uint32_t>(table.count);
  Entry& entry = table.at(table.count++);
  // The place may hold an entry of an earlier minute, as takeMinute resets only the counts.
  entry = Entry{};
  entry.key = key;
  return &entry;
}

// Examples are optional: when the budget refuses one, the claim stays counted and dropped_ does
// not rise. Each claim keeps the first examplesPerClaim frames that found room.
void MinuteObserver::addExample(ClaimEntry& claim, int64_t time, std::span<const uint8_t> frame) {
  if (claim.exampleCount == examplesPerClaim) return;
  const size_t exampleBytes = examples_.bytes() + exampleChunkBytes_;
  // The frame goes into the chunk in use, the next one kept from an earlier
  // minute, or a new one where the examples' share of the budget allows.
  while (exampleChunksInUse_ == 0 || exampleChunkUsed_ + frame.size() > exampleChunks_[exampleChunksInUse_ - 1].size) {
    // Moving on leaves the rest of the previous chunk unused: with 1000 of 1024 bytes taken, a
    // frame of 60 goes to the next chunk, since a frame is never split.
    if (exampleChunksInUse_ < exampleChunks_.size() && exampleChunks_[exampleChunksInUse_].size >= frame.size()) {
      ++exampleChunksInUse_;
      exampleChunkUsed_ = 0;
      continue;
    }
    if (exampleChunksInUse_ < exampleChunks_.size()) return;  // a kept chunk too small for this frame
    const size_t size = std::max(exampleChunkBytes(limits_.heapBytes), frame.size());
    const size_t list =
        exampleChunks_.size() == exampleChunks_.capacity() ? (exampleChunks_.size() + 1) * 2 * sizeof(ExampleChunk) : 0;
    // Two limits apply: the examples' own share, which leaves room for keys still to come, and the
    // whole heap budget.
    if (exampleBytes + size + list > exampleBudget_ || !fits(size + list)) return;
    if (list > 0) exampleChunks_.reserve((exampleChunks_.size() + 1) * 2);
    exampleChunks_.push_back({std::make_unique_for_overwrite<uint8_t[]>(size), size});
    exampleChunkBytes_ += size;
    ++exampleChunksInUse_;
    exampleChunkUsed_ = 0;
  }
  // Examples are never looked up, so their table has no index.
  const bool full = examples_.chunk == 0 || examples_.count == examples_.chunks.size() * examples_.chunk;
  if (full) {
    if (examples_.chunk == 0) {
      examples_.chunk =
          std::bit_floor(std::clamp<size_t>(limits_.heapBytes / 256 / sizeof(ExampleEntry), 16, chunkEntries));
    }
    const size_t added =
        examples_.chunk * sizeof(ExampleEntry) + (examples_.chunks.size() == examples_.chunks.capacity()
                                                      ? (examples_.chunks.size() + 1) * 2 * sizeof(void*)
                                                      : 0);
    if (exampleBytes + added > exampleBudget_ || !fits(added)) return;
    if (examples_.chunks.size() == examples_.chunks.capacity())
      examples_.chunks.reserve((examples_.chunks.size() + 1) * 2);
    examples_.chunks.push_back(std::make_unique<ExampleEntry[]>(examples_.chunk));
  }
  const uint32_t index = static_cast<uint32_t>(examples_.count++);
  ExampleEntry& example = examples_.at(index);
  example.time = time;
  example.chunk = static_cast<uint32_t>(exampleChunksInUse_ - 1);
  example.offset = static_cast<uint32_t>(exampleChunkUsed_);
  example.length = static_cast<uint32_t>(frame.size());
  if (!frame.empty())
    std::memcpy(exampleChunks_[example.chunk].bytes.get() + exampleChunkUsed_, frame.data(), frame.size());
  exampleChunkUsed_ += frame.size();
  // The claim stores the number of the example, so both must be reset in the same takeMinute.
  claim.examples[claim.exampleCount++] = index;
}

// One entry per address, MAC and kind, so the same pair seen in a request and in a reply gives two
// claims.
void MinuteObserver::claim(const IPAddress& address, const MACAddress& mac, ClaimKind kind, int64_t time,
                           std::span<const uint8_t> frame) {
  ClaimEntry* entry = findOrAdd(claims_, makeKey<Key>(address, mac, static_cast<uint8_t>(kind)));
  if (entry == nullptr) {
    ++dropped_;
    return;
  }
  // First and last follow the order of arrival, not the size of the stamps.
  if (++entry->count == 1) entry->first = time;
  entry->last = time;
  addExample(*entry, time, frame);
}

void MinuteObserver::query(const IPAddress& target, const MACAddress& querier, int64_t time) {
  // The host's own questions, and below those about its own addresses, are left out; the frame has
  // already been counted for its source.
  if (isOwn(querier)) return;
  if (std::find(ownAddresses_.begin(), ownAddresses_.end(), target) != ownAddresses_.end()) return;
  QueryEntry* entry = findOrAdd(queries_, makeKey<Key>(target, querier, 0));
  if (entry == nullptr) {
    ++dropped_;
    return;
  }
  if (++entry->count == 1) entry->first = time;
  entry->last = time;
}

// The decoded frame stays in frame_ until the next call, which is how the capture loop can look at
// it through lastFrame().
FrameOutcome MinuteObserver::observe(const CaptureTime& captured, std::span<const uint8_t> frame) {
  ++tally_.frames;
  const int64_t time = nanosecondsOf(captured);
  const FrameOutcome outcome = decodeNeighbourFrame(frame, frame_);
  if (outcome == FrameOutcome::Truncated) ++tally_.truncated;
  if (outcome == FrameOutcome::Malformed) ++tally_.malformed;
  // A frame without a whole Ethernet header has no source to count for.
  if (frame.size() >= 14) {
    // The blank address and kind 0 make this a key by Ethernet source alone. Claims use the MAC
    // stated inside the message instead, which can differ.
    SourceEntry* source = findOrAdd(sources_, makeKey<Key>(IPAddress{}, frame_.source, 0));
    if (source == nullptr) {
      ++dropped_;
    } else {
      if (isBroadcastMAC(frame_.destination))
        ++source->broadcast;
      else if (isGroupMAC(frame_.destination))
        ++source->multicast;
      // Counted on top of the line above: a broadcast ARP frame raises both broadcast and arp.
      if (outcome == FrameOutcome::Arp) ++source->arp;
      if (outcome == FrameOutcome::NeighbourDiscovery) ++source->nd;
    }
  }
  if (outcome == FrameOutcome::Arp) {
    const ArpFields& arp = frame_.arp;
    static constexpr IPv4Address unspecified{};
    // Sender and target being equal marks an announcement whether it is sent as a request or as a
    // reply, so this is checked before the operation.
    const bool announces = arp.senderIP == arp.targetIP;
    if (arp.senderIP != unspecified) {
      const ClaimKind kind = announces                                ? ClaimKind::GratuitousArp
                             : arp.operation == ArpOperation::Request ? ClaimKind::ArpRequestSender
                                                                      : ClaimKind::ArpReply;
      claim(ipv4(arp.senderIP), arp.senderMAC, kind, time, frame);
    }
    // A request asks for its target, a probe from 0.0.0.0 included; an
    // announcement asks for nothing.
    if (arp.operation == ArpOperation::Request && !announces) query(ipv4(arp.targetIP), arp.senderMAC, time);
  } else if (outcome == FrameOutcome::NeighbourDiscovery) {
    const NDFields& nd = frame_.nd;
    static constexpr IPv6Address unspecified{};
    // Without the target's link-layer option the advertisement names no MAC, so no claim is
    // recorded.
    if (nd.message == NDMessage::NeighbourAdvertisement && nd.hasTargetLinkLayer) {
      claim(ipv6(nd.target), nd.targetLinkLayer, ClaimKind::NeighbourAdvertisement, time, frame);
    } else if (nd.message == NDMessage::NeighbourSolicitation) {
      // A solicitation from the unspecified address is a host checking whether an address is free:
      // it claims nothing, but its question is still recorded below.
      if (nd.sourceIP != unspecified && nd.hasSourceLinkLayer) {
        claim(ipv6(nd.sourceIP), nd.sourceLinkLayer, ClaimKind::NeighbourSolicitationSource, time, frame);
      }
      query(ipv6(nd.target), frame_.source, time);
    }
  }
  return outcome;
}

// Replaces the claims, queries, frames and dropped count and leaves the other fields to the
// caller. The observer is empty afterwards, so a second call would give an empty minute.
void MinuteObserver::takeMinute(NeighbourDocument& document) {
  document.claims.clear();
  document.claims.reserve(claims_.size());
  for (size_t i = 0; i < claims_.size(); ++i) {
    const ClaimEntry& entry = claims_.at(i);
    const KeyParts parts = keyParts(entry.key);
    NeighbourClaim& claim = document.claims.emplace_back();
    claim.address = parts.address;
    claim.mac = parts.mac;
    claim.kind = static_cast<ClaimKind>(parts.kind);
    claim.count = entry.count;
    claim.first = captureTimeOf(entry.first);
    claim.last = captureTimeOf(entry.last);
    for (uint8_t e = 0; e < entry.exampleCount; ++e) {
      const ExampleEntry& example = examples_.at(entry.examples[e]);
      const auto* bytes = reinterpret_cast<const char*>(exampleChunks_[example.chunk].bytes.get() + example.offset);
      // Copies the bytes, because the next minute writes over the same chunks.
      claim.examples.push_back({captureTimeOf(example.time), std::string(bytes, example.length)});
    }
  }
  document.queries.clear();
  document.queries.reserve(queries_.size());
  for (size_t i = 0; i < queries_.size(); ++i) {
    const QueryEntry& entry = queries_.at(i);
    const KeyParts parts = keyParts(entry.key);
    document.queries.push_back(
        {parts.address, parts.mac, entry.count, captureTimeOf(entry.first), captureTimeOf(entry.last)});
  }
  document.frames.clear();
  document.frames.reserve(sources_.size());
  for (size_t i = 0; i < sources_.size(); ++i) {
    const SourceEntry& entry = sources_.at(i);
    document.frames.push_back({keyParts(entry.key).mac, entry.broadcast, entry.multicast, entry.arp, entry.nd});
  }
  document.dropped = dropped_;
  // The next minute starts empty but keeps the storage.
  const auto clear = [](auto& table) {
    table.count = 0;
    // Slots left from this minute would lead the next search to entries that no longer count.
    std::fill(table.index.begin(), table.index.end(), emptySlot);
  };
  clear(claims_);
  clear(queries_);
  clear(sources_);
  examples_.count = 0;
  // Back to the first kept chunk; addExample fills the kept ones in order before it allocates
  // more.
  exampleChunksInUse_ = 0;
  exampleChunkUsed_ = 0;
  dropped_ = 0;
}

}  // namespace ixsentry::arpnd
