// What a fuzz target does when the code under test breaks one of its
// invariants: it says which, under the target's own name, and aborts, so
// that libFuzzer keeps the input and a replay of the corpus fails.
#pragma once

#include <errno.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

namespace ixsentry::fuzzing {

inline void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "%s: invariant broken: %s\n", program_invocation_short_name, what);
  std::abort();
}

// One memory file for the whole run, rewritten for every input: the readers
// under test then take their bytes through read(2), as from a pipe or file.
inline int memoryInputFile() {
  static const int fd = [] {
    const int created = memfd_create(program_invocation_short_name, MFD_CLOEXEC);
    require(created >= 0, "memfd_create failed");
    return created;
  }();
  return fd;
}

}  // namespace ixsentry::fuzzing
