#include "inspect/output_buffer.h"

#include "common/write_all.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ixsentry {

OutputBuffer::OutputBuffer(int fd, size_t flushThreshold) : fd_(fd), flushThreshold_(flushThreshold) {
  text_.reserve(flushThreshold + 4096);
}

bool OutputBuffer::flush() {
  if (!failed_) {
    if (Result<void> written = writeAll(fd_, text_); !written) {
      failed_ = true;
      error_ = written.error().message;
    }
  }
  text_.clear();
  return !failed_;
}

}  // namespace ixsentry
