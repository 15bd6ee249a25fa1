// Gathers output text in memory and writes it to a file descriptor in large
// pieces, so that a million frames cost a few hundred write calls rather than
// one per field.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "common/result.h"

namespace ixsentry {

class OutputBuffer {
 public:
  // Writes to `fd`, which the caller keeps owning.
  explicit OutputBuffer(int fd, size_t flushThreshold = 64 * 1024);
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  // Where callers append their text.
  std::string& text() { return text_; }

  // Writes out the gathered text once it has reached the threshold.
  Result<void> flushIfFull() {
    if (text_.size() < flushThreshold_) return {};
    return flush();
  }
  // Writes out everything gathered. Once any write has failed, every flush
  // fails with that write's error; the text of a failed write is dropped so
  // that memory stays bounded.
  Result<void> flush();

 private:
  int fd_;
  size_t flushThreshold_;
  std::string text_;
  std::optional<Error> failure_;
};

}  // namespace ixsentry
