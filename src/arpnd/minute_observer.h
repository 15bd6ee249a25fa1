// The observation step of ixsentry-arpnd: every captured frame of one
// interface becomes counts of the open minute. Which MAC claims which
// address (and how), which MAC asks for which address, and how many
// broadcast, multicast, ARP and ND frames each source sent; the first three
// frames of each claim are kept whole as examples.
//
// A storm must not take the sensor down, so the minute holds at most a fixed
// number of keys (claims, queries and sources together) and its storage stays
// within a fixed heap budget, growth included. Past either, known keys go on
// counting and new observations are only counted as dropped. The storage is
// kept from minute to minute, so once a minute of a LAN's usual traffic has
// been seen, observing a frame allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "arpnd/neighbour_frame.h"
#include "wire/neighbour_document.h"

namespace ixsentry::arpnd {

struct ObserverLimits {
  size_t keys = IXSENTRY_ARPND_KEY_LIMIT;         // aggregate keys a minute
  size_t heapBytes = IXSENTRY_ARPND_HEAP_BUDGET;  // the observer's storage, growth included
};

inline constexpr size_t examplesPerClaim = 3;

// What one frame came to, besides its counts.
struct ObserverTally {
  uint64_t frames = 0;
  uint64_t truncated = 0;
  uint64_t malformed = 0;
};

class MinuteObserver {
 public:
  explicit MinuteObserver(ObserverLimits limits = {});

  // The sensor's own MACs: their solicitations are its probes, never queries.
  void setOwnMACs(std::vector<MACAddress> macs) { ownMACs_ = std::move(macs); }
  // The sensor's own addresses: the routers' reachability checks of the
  // sensor ask for them all the time, and an address the sensor holds is
  // no departed member's, so asking for it is never a query.
  void setOwnAddresses(std::vector<IPAddress> addresses) { ownAddresses_ = std::move(addresses); }

  // Counts one captured frame (its bytes as captured) into the open minute.
  FrameOutcome observe(const CaptureTime& time, std::span<const uint8_t> frame);
  // The last frame observe() decoded (its outcome's part only).
  const NeighbourFrame& lastFrame() const { return frame_; }

  // Moves the open minute's claims, queries, frame counts and dropped count
  // into `document` (replacing those four) and starts an empty minute.
  void takeMinute(NeighbourDocument& document);

  size_t keys() const { return claims_.size() + queries_.size() + sources_.size(); }
  // The bytes the observer's storage holds now.
  size_t heapBytes() const;
  uint64_t dropped() const { return dropped_; }
  const ObserverTally& tally() const { return tally_; }

 private:
  struct Key {
    std::array<uint64_t, 3> words{};
    friend bool operator==(const Key&, const Key&) = default;
  };
  // Times as nanoseconds since the Unix epoch: half a CaptureTime, and
  // captures lie well inside its range.
  struct ClaimEntry {
    Key key;
    uint64_t count = 0;
    int64_t first = 0, last = 0;
    std::array<uint32_t, examplesPerClaim> examples{};
    uint8_t exampleCount = 0;
  };
  struct QueryEntry {
    Key key;
    uint64_t count = 0;
    int64_t first = 0, last = 0;
  };
  struct SourceEntry {
    Key key;
    uint64_t broadcast = 0, multicast = 0, arp = 0, nd = 0;
  };
  struct ExampleEntry {
    int64_t time = 0;
    uint32_t offset = 0;  // in its chunk of exampleChunks_
    uint32_t length = 0;
    uint32_t chunk = 0;
  };

  // Entries in fixed chunks, in first-seen order, behind an open-addressing
  // index: growing adds a chunk and never copies the entries, so the heap
  // grows in small steps and a storm's growth needs no second copy.
  static constexpr size_t chunkEntries = 4096;  // the most; smaller budgets take smaller chunks
  template <typename Entry>
  struct Table {
    std::vector<std::unique_ptr<Entry[]>> chunks;
    size_t chunk = 0;  // entries a chunk, fixed at the first growth
    size_t count = 0;
    std::vector<uint32_t> index;  // a power of two long; emptySlot where free
    size_t size() const { return count; }
    Entry& at(size_t i) { return chunks[i / chunk][i % chunk]; }
    const Entry& at(size_t i) const { return chunks[i / chunk][i % chunk]; }
    size_t bytes() const {
      return chunks.size() * chunk * sizeof(Entry) + chunks.capacity() * sizeof(void*) +
             index.capacity() * sizeof(uint32_t);
    }
  };

  template <typename Entry>
  Entry* findOrAdd(Table<Entry>& table, const Key& key);
  template <typename Entry>
  bool grow(Table<Entry>& table);
  bool fits(size_t added) const { return heapBytes() + added <= limits_.heapBytes; }
  void addExample(ClaimEntry& claim, int64_t time, std::span<const uint8_t> frame);
  void claim(const IPAddress& address, const MACAddress& mac, ClaimKind kind, int64_t time,
             std::span<const uint8_t> frame);
  void query(const IPAddress& target, const MACAddress& querier, int64_t time);
  bool isOwn(const MACAddress& mac) const;

  ObserverLimits limits_;
  // The examples never take the room the keys need up to their limit.
  size_t exampleBudget_ = 0;
  std::vector<MACAddress> ownMACs_;
  std::vector<IPAddress> ownAddresses_;
  NeighbourFrame frame_;
  Table<ClaimEntry> claims_;
  Table<QueryEntry> queries_;
  Table<SourceEntry> sources_;
  Table<ExampleEntry> examples_;
  struct ExampleChunk {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
  };
  std::vector<ExampleChunk> exampleChunks_;
  size_t exampleChunkBytes_ = 0;   // in all chunks
  size_t exampleChunkUsed_ = 0;    // bytes used of the last chunk
  size_t exampleChunksInUse_ = 0;  // chunks used this minute (the rest wait for reuse)
  uint64_t dropped_ = 0;
  ObserverTally tally_;
};

}  // namespace ixsentry::arpnd
