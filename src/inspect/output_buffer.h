// Gathers output text in memory and writes it to a file descriptor in large
// pieces, so that a million frames cost a few hundred write calls rather than
// one per field.
#pragma once

#include <cstddef>
#include <string>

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
  bool flushIfFull() { return text_.size() < flushThreshold_ || flush(); }
  // Writes out everything gathered. False once any write has failed; the
  // text of a failed write is dropped so that memory stays bounded.
  bool flush();

  bool failed() const { return failed_; }
  const std::string& errorText() const { return error_; }

 private:
  int fd_;
  size_t flushThreshold_;
  std::string text_;
  bool failed_ = false;
  std::string error_;
};

}  // namespace ixsentry
