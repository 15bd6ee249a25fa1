#include "common/write_all.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ixsentry {

Result<void> writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    // A regular file or pipe never takes nothing without an error; treat it
    // as one rather than spin.
    if (n == 0) return fail("write took no bytes");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace ixsentry
