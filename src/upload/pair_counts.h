// Per-minute counts of known-bad records by (source MAC, label): how many
// were kept for the batch and how many were withheld. An open-addressing
// table of 16-byte slots, because a storm of spoofed MACs can bring hundreds
// of thousands of pairs into one minute and every byte of it counts against
// the reports' memory budget.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decoder/frame_decoder.h"  // MACAddress
#include "wire/labels.h"

namespace ixsentry {

// A MAC in the low 48 bits, its label's byte (wire/labels.h) above them.
using PairKey = uint64_t;
inline PairKey pairKey(const MACAddress& mac, Label label) {
  PairKey key = static_cast<uint8_t>(label);
  for (uint8_t byte : mac) key = key << 8 | byte;
  return key;
}
inline MACAddress pairMAC(PairKey key) {
  MACAddress mac{};
  for (int i = 5; i >= 0; --i, key >>= 8) mac[static_cast<size_t>(i)] = static_cast<uint8_t>(key & 0xff);
  return mac;
}
inline Label pairLabel(PairKey key) { return static_cast<Label>(key >> 48); }

struct PairCount {
  PairKey key = 0;
  uint32_t kept = 0;
  uint32_t withheld = 0;
};

class PairCounts {
 public:
  PairCounts() = default;

  // The pair's counts, or null when it has none yet.
  PairCount* find(PairKey key);
  // Bytes that adding one more pair would allocate now (0 while the table
  // has room).
  size_t growthCost() const;
  // Adds a pair with zero counts; the table grows when it must.
  PairCount& insert(PairKey key);

  size_t pairs() const { return used_; }
  size_t bytes() const { return slots_.size() * sizeof(Slot); }
  // The pairs with withheld records, loudest first, at most `limit`.
  std::vector<PairCount> loudestWithheld(size_t limit) const;
  // Pairs with withheld records.
  size_t withheldPairs() const;
  // Empties the table and gives its memory back.
  void clear();

 private:
  struct Slot {
    PairCount count;
    bool used() const { return count.key != emptyKey; }
  };
  // No pair has it: the top byte of a key is always zero.
  static constexpr PairKey emptyKey = ~PairKey{0};
  static constexpr size_t firstSlots = 256;

  size_t indexOf(PairKey key) const;
  void grow();

  std::vector<Slot> slots_;
  size_t used_ = 0;
};

}  // namespace ixsentry
