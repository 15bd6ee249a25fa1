/*
 * Counts records per key in a hash table with linear probing, whose slot count starts at 256 and
 * doubles. A caller looks a key up with find(), can ask growthCost() what a new pair would
 * allocate, and adds it with insert(), which grows by the same test. Pairs are not removed singly,
 * so a probe can stop at the first empty slot.
 */
#include "upload/pair_counts.h"

#include <algorithm>

namespace ixsentry {

size_t PairCounts::indexOf(PairKey key) const {
  // Fibonacci hashing spreads MACs that differ only in their last bytes.
  const uint64_t mixed = key * 0x9E3779B97F4A7C15ull;
  // The mask acts as a modulo because the slot count is a power of two; it needs a non-empty
  // table.
  return static_cast<size_t>(mixed >> 32) & (slots_.size() - 1);
}

PairCount* PairCounts::find(PairKey key) {
  if (slots_.empty()) return nullptr;
  for (size_t at = indexOf(key);; at = (at + 1) & (slots_.size() - 1)) {
    Slot& slot = slots_[at];
    if (!slot.used()) return nullptr;
    if (slot.count.key == key) return &slot.count;
  }
}

size_t PairCounts::growthCost() const {
  // Kept at most three quarters full, so that a probe ends soon.
  if (slots_.empty()) return firstSlots * sizeof(Slot);
  // With 256 slots the 192nd pair still fits (768 <= 768); the 193rd gives 772 > 768 and costs 512
  // slots of 16 bytes, 8192 in all.
  if ((used_ + 1) * 4 <= slots_.size() * 3) return 0;
  return slots_.size() * 2 * sizeof(Slot);
}

void PairCounts::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? firstSlots : old.size() * 2, Slot{PairCount{emptyKey, 0, 0}});
  for (const Slot& slot : old) {
    if (!slot.used()) continue;
    size_t at = indexOf(slot.count.key);
    while (slots_[at].used()) at = (at + 1) & (slots_.size() - 1);
    slots_[at] = slot;
  }
}

// Does not look for the key first, so call it only after find() gave null, or the key gets a
// second entry. The reference holds until the table next grows or is cleared.
PairCount& PairCounts::insert(PairKey key) {
  if (growthCost() != 0) grow();
  size_t at = indexOf(key);
  while (slots_[at].used()) at = (at + 1) & (slots_.size() - 1);
  slots_[at].count = PairCount{key, 0, 0};
  ++used_;
  return slots_[at].count;
}

std::vector<PairCount> PairCounts::loudestWithheld(size_t limit) const {
  std::vector<PairCount> withheld;
  for (const Slot& slot : slots_) {
    if (slot.used() && slot.count.withheld > 0) withheld.push_back(slot.count);
  }
  const size_t shown = std::min(limit, withheld.size());
  std::partial_sort(withheld.begin(), withheld.begin() + static_cast<std::ptrdiff_t>(shown), withheld.end(),
                    [](const PairCount& a, const PairCount& b) {
                      // Equal counts fall back to the key, so the order does not depend on slot
                      // positions.
                      return a.withheld != b.withheld ? a.withheld > b.withheld : a.key < b.key;
                    });
  withheld.resize(shown);
  return withheld;
}

size_t PairCounts::withheldPairs() const {
  return static_cast<size_t>(
      std::count_if(slots_.begin(), slots_.end(), [](const Slot& slot) { return slot.used() && slot.count.withheld; }));
}

void PairCounts::clear() {
  std::vector<Slot>().swap(slots_);
  used_ = 0;
}

}  // namespace ixsentry
