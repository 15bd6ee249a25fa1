/*
 * Gathers text and writes it out on flush, keeping the first write error for good.
 */
#include "inspect/output_buffer.h"

#include "common/write_all.h"

namespace ixsentry {

OutputBuffer::OutputBuffer(int fd, size_t flushThreshold) : fd_(fd), flushThreshold_(flushThreshold) {
  text_.reserve(flushThreshold + 4096);
}

Result<void> OutputBuffer::flush() {
  if (!failure_) {
    if (Result<void> written = writeAll(fd_, text_); !written) failure_ = std::move(written.error());
  }
  text_.clear();
  // Returns a copy, so failure_ stays set for later flushes.
  if (failure_) return std::unexpected(*failure_);
  return {};
}

}  // namespace ixsentry
