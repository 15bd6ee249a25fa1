// Writing a whole buffer to a file descriptor, however the kernel splits it.
#pragma once

#include <string_view>

#include "common/result.h"

namespace ixsentry {

// Writes all of `bytes` to `fd`, resuming after short writes and signals.
// Fails with the system's error text.
Result<void> writeAll(int fd, std::string_view bytes);

}  // namespace ixsentry
