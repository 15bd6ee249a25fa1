// Counts heap allocations. Linking this library replaces the global operator
// new and delete of the executable, so tests and benchmarks can check that a
// path allocates nothing (or exactly what it must).
#pragma once

#include <cstdint>

namespace ixsentry::testing {

// Every operator new call of the process so far, on any thread. Take the
// difference around the code under test.
uint64_t allocationsSoFar();

}  // namespace ixsentry::testing
