/*
 * Replaces the global operator new and delete so that calls to new add to one process-wide counter
 * before memory comes from malloc or posix_memalign. The throwing forms go through countedOrThrow,
 * the nothrow forms straight to countedAllocation. Deletes leave the counter alone, so a
 * difference of two readings counts allocations, not live blocks.
 */
#include "support/allocation_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

// The replacements live in a translation unit of their own, so the compiler
// never sees an inlined malloc paired with a delete expression.

namespace {

// Constant-initialised, so allocations during other units' static initialisation are counted too.
std::atomic<uint64_t> allocationCount{0};

void* countedAllocation(std::size_t size, std::size_t alignment = 0) {
  // Counted before the attempt, so a failed allocation counts as well; relaxed order suffices
  // because no other data is published through the counter.
  allocationCount.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which countedOrThrow would take for exhaustion.
  if (size == 0) size = 1;
  // With a max_align_t alignment of 16, a request for 64 goes to posix_memalign, while 16 or the
  // default 0 stays with malloc.
  if (alignment > alignof(std::max_align_t)) {
    void* memory = nullptr;
    return posix_memalign(&memory, alignment, size) == 0 ? memory : nullptr;
  }
  return std::malloc(size);
}

void* countedOrThrow(std::size_t size, std::size_t alignment = 0) {
  if (void* memory = countedAllocation(size, alignment)) return memory;
  throw std::bad_alloc();
}

}  // namespace

namespace ixsentry::testing {
uint64_t allocationsSoFar() { return allocationCount.load(std::memory_order_relaxed); }
}  // namespace ixsentry::testing

void* operator new(std::size_t size) { return countedOrThrow(size); }
void* operator new[](std::size_t size) { return countedOrThrow(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return countedOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return countedOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return countedAllocation(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return countedAllocation(size); }
// free takes memory from both malloc and posix_memalign, so every delete form can ignore size and
// alignment.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
