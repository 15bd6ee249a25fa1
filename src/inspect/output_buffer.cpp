#include "inspect/output_buffer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ixsentry {

OutputBuffer::OutputBuffer(int fd, size_t flushThreshold) : fd_(fd), flushThreshold_(flushThreshold) {
  text_.reserve(flushThreshold + 4096);
}

bool OutputBuffer::flush() {
  size_t written = 0;
  while (!failed_ && written < text_.size()) {
    const ssize_t n = ::write(fd_, text_.data() + written, text_.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      error_ = std::strerror(errno);
    } else {
      written += static_cast<size_t>(n);
    }
  }
  text_.clear();
  return !failed_;
}

}  // namespace ixsentry
