#include "arpnd/minute_observer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace ixsentry::arpnd {
namespace {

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

void touch(CaptureTime& first, CaptureTime& last, uint64_t count, const CaptureTime& time) {
  if (count == 1)
    first = last = time;
  else
    last = time;
}

}  // namespace

MinuteObserver::MinuteObserver(ObserverLimits limits) : limits_(limits) {}

size_t MinuteObserver::heapBytes() const {
  return claims_.bytes() + queries_.bytes() + sources_.bytes() + examples_.capacity() * sizeof(ExampleEntry) +
         exampleBytes_.capacity() + ownMACs_.capacity() * sizeof(MACAddress);
}

bool MinuteObserver::isOwn(const MACAddress& mac) const {
  return std::find(ownMACs_.begin(), ownMACs_.end(), mac) != ownMACs_.end();
}

// Doubles the table's entries (and its index where it would be more than
// half full) when the budget has room for the new buffers beside the old.
template <typename Entry>
bool MinuteObserver::grow(Table<Entry>& table) {
  const size_t entries = std::max(firstCapacity, table.entries.capacity() * 2);
  const size_t slots = std::max(table.index.size(), std::bit_ceil(entries * 2));
  const size_t added = entries * sizeof(Entry) + (slots != table.index.size() ? slots * sizeof(uint32_t) : 0);
  if (heapBytes() + added > limits_.heapBytes) return false;
  table.entries.reserve(entries);
  if (slots != table.index.size()) {
    std::vector<uint32_t>().swap(table.index);
    table.index.assign(slots, emptySlot);
    const size_t mask = slots - 1;
    for (uint32_t i = 0; i < table.entries.size(); ++i) {
      size_t slot = hashKey(table.entries[i].key) & mask;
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
    for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
      const uint32_t at = table.index[slot];
      if (at == emptySlot) break;
      if (table.entries[at].key == key) return &table.entries[at];
    }
  }
  if (keys() >= limits_.keys) return nullptr;
  if (table.entries.size() == table.entries.capacity() && !grow(table)) return nullptr;
  const size_t mask = table.index.size() - 1;
  size_t slot = hash & mask;
  while (table.index[slot] != emptySlot) slot = (slot + 1) & mask;
  table.index[slot] = static_cast<uint32_t>(table.entries.size());
  Entry& entry = table.entries.emplace_back();
  entry.key = key;
  return &entry;
}

void MinuteObserver::addExample(ClaimEntry& claim, const CaptureTime& time, std::span<const uint8_t> frame) {
  if (claim.exampleCount == examplesPerClaim) return;
  const size_t used = exampleBytes_.size();
  if (used + frame.size() > exampleBytes_.capacity() || examples_.size() == examples_.capacity()) {
    // Grow both stores at once; an example that does not fit the budget is
    // left out (its claim is still counted).
    const size_t bytes = exampleBytes_.capacity() < used + frame.size()
                             ? std::max({firstExampleBytes, exampleBytes_.capacity() * 2, used + frame.size()})
                             : 0;
    const size_t records =
        examples_.size() == examples_.capacity() ? std::max(firstCapacity, examples_.capacity() * 2) : 0;
    if (heapBytes() + bytes + records * sizeof(ExampleEntry) > limits_.heapBytes) return;
    if (bytes > 0) exampleBytes_.reserve(bytes);
    if (records > 0) examples_.reserve(records);
  }
  claim.examples[claim.exampleCount++] = static_cast<uint32_t>(examples_.size());
  examples_.push_back({time, static_cast<uint32_t>(used), static_cast<uint32_t>(frame.size())});
  exampleBytes_.insert(exampleBytes_.end(), frame.begin(), frame.end());
}

void MinuteObserver::claim(const IPAddress& address, const MACAddress& mac, ClaimKind kind, const CaptureTime& time,
                           std::span<const uint8_t> frame) {
  ClaimEntry* entry = findOrAdd(claims_, makeKey<Key>(address, mac, static_cast<uint8_t>(kind)));
  if (entry == nullptr) {
    ++dropped_;
    return;
  }
  touch(entry->first, entry->last, ++entry->count, time);
  addExample(*entry, time, frame);
}

void MinuteObserver::query(const IPAddress& target, const MACAddress& querier, const CaptureTime& time) {
  if (isOwn(querier)) return;
  QueryEntry* entry = findOrAdd(queries_, makeKey<Key>(target, querier, 0));
  if (entry == nullptr) {
    ++dropped_;
    return;
  }
  touch(entry->first, entry->last, ++entry->count, time);
}

FrameOutcome MinuteObserver::observe(const CaptureTime& time, std::span<const uint8_t> frame) {
  ++tally_.frames;
  const FrameOutcome outcome = decodeNeighbourFrame(frame, frame_);
  if (outcome == FrameOutcome::Truncated) ++tally_.truncated;
  if (outcome == FrameOutcome::Malformed) ++tally_.malformed;
  // A frame without a whole Ethernet header has no source to count for.
  if (frame.size() >= 14) {
    SourceEntry* source = findOrAdd(sources_, Key{{0, 0, makeKey<Key>(IPAddress{}, frame_.source, 0).words[2]}});
    if (source == nullptr) {
      ++dropped_;
    } else {
      if (isBroadcastMAC(frame_.destination))
        ++source->broadcast;
      else if (isGroupMAC(frame_.destination))
        ++source->multicast;
      if (outcome == FrameOutcome::Arp) ++source->arp;
      if (outcome == FrameOutcome::NeighbourDiscovery) ++source->nd;
    }
  }
  if (outcome == FrameOutcome::Arp) {
    const ArpFields& arp = frame_.arp;
    static constexpr IPv4Address unspecified{};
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
    if (nd.message == NDMessage::NeighbourAdvertisement && nd.hasTargetLinkLayer) {
      claim(ipv6(nd.target), nd.targetLinkLayer, ClaimKind::NeighbourAdvertisement, time, frame);
    } else if (nd.message == NDMessage::NeighbourSolicitation) {
      if (nd.sourceIP != unspecified && nd.hasSourceLinkLayer) {
        claim(ipv6(nd.sourceIP), nd.sourceLinkLayer, ClaimKind::NeighbourSolicitationSource, time, frame);
      }
      query(ipv6(nd.target), frame_.source, time);
    }
  }
  return outcome;
}

void MinuteObserver::takeMinute(NeighbourDocument& document) {
  document.claims.clear();
  document.claims.reserve(claims_.size());
  for (const ClaimEntry& entry : claims_.entries) {
    const KeyParts parts = keyParts(entry.key);
    NeighbourClaim& claim = document.claims.emplace_back();
    claim.address = parts.address;
    claim.mac = parts.mac;
    claim.kind = static_cast<ClaimKind>(parts.kind);
    claim.count = entry.count;
    claim.first = entry.first;
    claim.last = entry.last;
    for (uint8_t i = 0; i < entry.exampleCount; ++i) {
      const ExampleEntry& example = examples_[entry.examples[i]];
      const auto* bytes = reinterpret_cast<const char*>(exampleBytes_.data() + example.offset);
      claim.examples.push_back({example.time, std::string(bytes, example.length)});
    }
  }
  document.queries.clear();
  document.queries.reserve(queries_.size());
  for (const QueryEntry& entry : queries_.entries) {
    const KeyParts parts = keyParts(entry.key);
    document.queries.push_back({parts.address, parts.mac, entry.count, entry.first, entry.last});
  }
  document.frames.clear();
  document.frames.reserve(sources_.size());
  for (const SourceEntry& entry : sources_.entries) {
    document.frames.push_back({keyParts(entry.key).mac, entry.broadcast, entry.multicast, entry.arp, entry.nd});
  }
  document.dropped = dropped_;
  const auto clear = [](auto& table) {
    table.entries.clear();
    std::fill(table.index.begin(), table.index.end(), emptySlot);
  };
  clear(claims_);
  clear(queries_);
  clear(sources_);
  examples_.clear();
  exampleBytes_.clear();
  dropped_ = 0;
}

}  // namespace ixsentry::arpnd
