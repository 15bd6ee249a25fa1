// Feeds arbitrary bytes to the offline tools' capture-file reader (pcap or
// pcapng, plain or gzip) through a file descriptor, and reads frames until the
// first failure. The same bytes are read with the default buffer and with the
// smallest one: blocks then straddle every refill, and both reads must yield
// the same frames and end the same way.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_invariant.h"
#include "pcap/capture_file_reader.h"

namespace {

using ixsentry::CaptureFileReader;
using ixsentry::CaptureFrame;
using ixsentry::CaptureInfo;
using ixsentry::Result;

using ixsentry::fuzzing::require;

struct Frame {
  std::vector<uint8_t> bytes;
  CaptureInfo info;
};

struct Reading {
  bool opened = false;
  std::vector<Frame> frames;
  std::string error;
  bool endedCleanly = false;
};

Reading readAll(int fd, size_t bufferSize, size_t inputSize) {
  require(lseek(fd, 0, SEEK_SET) == 0, "lseek failed");
  Reading reading;
  CaptureFileReader reader(fd, bufferSize);
  Result<void> opened = reader.open();
  reading.opened = opened.has_value();
  if (!opened) {
    reading.error = opened.error().message;
  } else {
    for (;;) {
      Result<std::optional<CaptureFrame>> frame = reader.next();
      if (!frame) {
        reading.error = frame.error().message;
        require(!reading.error.empty(), "a failure without an error text");
        break;
      }
      if (!*frame) {
        reading.endedCleanly = true;
        break;
      }
      const CaptureFrame& f = **frame;
      require(f.bytes.size() == f.info.CaptureLength, "frame size differs from its captured length");
      require(f.info.CaptureLength <= f.info.Length, "frame longer than its original length");
      require(f.info.Timestamp.nanoseconds < 1'000'000'000, "nanoseconds of a second out of range");
      reading.frames.push_back({{f.bytes.begin(), f.bytes.end()}, f.info});
      require(reading.frames.size() <= inputSize * 1100 / 12 + 1, "more frames than the input can hold");
    }
  }
  Result<std::optional<CaptureFrame>> extra = reader.next();
  if (reading.endedCleanly) {
    require(extra.has_value() && !extra->has_value(), "a frame after the end");
  } else {
    require(!extra.has_value(), "a frame after the failure");
  }
  return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = ixsentry::fuzzing::memoryInputFile();
  require(ftruncate(fd, 0) == 0, "ftruncate failed");
  for (size_t written = 0; written < size;) {
    ssize_t n = pwrite(fd, data + written, size - written, static_cast<off_t>(written));
    require(n > 0, "pwrite failed");
    written += static_cast<size_t>(n);
  }
  const Reading large = readAll(fd, 256 * 1024, size);
  const Reading small = readAll(fd, 16, size);
  const bool gzip = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
  // A corrupt gzip stream may be noticed after a different number of frames
  // depending on how much is inflated at once; the frames before must agree.
  if (!gzip || (large.endedCleanly && small.endedCleanly)) {
    require(large.opened == small.opened, "opened with one buffer size only");
    require(large.frames.size() == small.frames.size(), "buffer size changed the number of frames");
    require(large.endedCleanly == small.endedCleanly, "buffer size changed how the stream ended");
    require(large.error == small.error, "buffer size changed the error");
  }
  const size_t common = std::min(large.frames.size(), small.frames.size());
  for (size_t i = 0; i < common; ++i) {
    const Frame& a = large.frames[i];
    const Frame& b = small.frames[i];
    require(a.bytes == b.bytes && a.info.Timestamp == b.info.Timestamp && a.info.Length == b.info.Length,
            "buffer size changed a frame");
  }
  return 0;
}
