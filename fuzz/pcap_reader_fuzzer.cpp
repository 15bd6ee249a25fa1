// Feeds arbitrary bytes to the pcap stream reader as the capture tool's
// output would arrive, through a file descriptor, and reads the header and
// then records until the first failure. The same bytes are read twice, with
// the default read buffer and with the smallest one, so that the buffered,
// direct and inflating paths all run: both reads must yield the same records.
// For an uncompressed stream every record is also checked against the bytes
// it came from.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fuzz_invariant.h"
#include "pcap/pcap_reader.h"

namespace {

using ixsentry::CaptureInfo;
using ixsentry::PcapReader;
using ixsentry::PcapRecord;
using ixsentry::Result;
using ixsentry::SharedBytes;

using ixsentry::fuzzing::require;

struct Reading {
  bool headerRead = false;
  ixsentry::PcapFileHeader header;
  std::vector<PcapRecord> records;
  std::string error;  // empty after a clean end
  bool endedCleanly = false;
};

void rewind(int fd) { require(lseek(fd, 0, SEEK_SET) == 0, "lseek failed"); }

Reading readAll(int fd, size_t bufferSize, size_t inputSize) {
  rewind(fd);
  Reading reading;
  PcapReader reader(fd, bufferSize);
  Result<void> header = reader.readHeader();
  reading.headerRead = header.has_value();
  if (!header) {
    reading.error = header.error().message;
  } else {
    reading.header = reader.header();
    require(reading.header.versionMajor == 2 && reading.header.versionMinor == 4, "accepted a version other than 2.4");
    for (;;) {
      Result<std::optional<PcapRecord>> record = reader.readRecord();
      if (!record) {
        reading.error = record.error().message;
        require(!reading.error.empty(), "a failure without an error text");
        break;
      }
      if (!*record) {
        reading.endedCleanly = true;
        break;
      }
      reading.records.push_back(std::move(**record));
      // Plain records take at least their 16 header bytes; a gzip stream can
      // expand, but never past zlib's ratio limit of about 1032 to 1.
      require(reading.records.size() <= inputSize * 1100 / 16 + 1, "more records than the input can hold");
    }
  }
  // Once ended or failed, the reader stays so and reads nothing more.
  Result<std::optional<PcapRecord>> extra = reader.readRecord();
  if (reading.endedCleanly) {
    require(extra.has_value() && !extra->has_value(), "a record after the end");
  } else {
    require(!extra.has_value() && extra.error().message == reading.error, "another outcome after the failure");
  }
  require(!reader.readHeader().has_value(), "a header after the end");
  return reading;
}

void requireWellFormed(const Reading& reading) {
  for (const PcapRecord& record : reading.records) {
    require(record.data.present(), "a record without a buffer");
    require(record.data.size() == record.info.CaptureLength, "record size differs from its captured length");
    require(record.info.CaptureLength <= reading.header.snapLength, "record longer than the snap length");
    require(record.info.CaptureLength <= record.info.Length, "record longer than its original length");
    require(record.info.Timestamp.nanoseconds < 1'000'000'000, "nanoseconds of a second out of range");
    require(record.info.Timestamp.utcOffsetSeconds == 0, "capture time not in UTC");
    require(record.info.Timestamp.unixSeconds >= 0 && record.info.Timestamp.unixSeconds <= int64_t{UINT32_MAX} + 4295,
            "capture seconds outside what 32-bit fields can give");
  }
  // Every buffer is a record's own.
  for (size_t i = 1; i < reading.records.size(); ++i) {
    const SharedBytes& a = reading.records[i - 1].data;
    const SharedBytes& b = reading.records[i].data;
    require(a.size() == 0 || b.size() == 0 || a.data() != b.data(), "two records share one buffer");
  }
}

uint32_t wire32(const uint8_t* b, bool bigEndian) {
  if (bigEndian) return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

// An uncompressed stream is simple enough to walk here: each record must be
// the next 16 header bytes and the captured bytes after them, and a clean end
// must fall exactly on the end of the input.
void requireMatchesInput(const Reading& reading, std::span<const uint8_t> input) {
  if (!reading.headerRead) {
    require(reading.records.empty(), "records without a header");
    if (input.size() < 24) return;
    const uint32_t magic = wire32(input.data(), false);
    const bool known = magic == 0xa1b2c3d4 || magic == 0xd4c3b2a1 || magic == 0xa1b23c4d || magic == 0x4d3cb2a1;
    const bool swapped = magic == 0xd4c3b2a1 || magic == 0x4d3cb2a1;
    const auto wire16 = [&](size_t at) {
      return swapped ? input[at] << 8 | input[at + 1] : input[at] | input[at + 1] << 8;
    };
    require(!known || wire16(4) != 2 || wire16(6) != 4, "a valid 2.4 header refused");
    return;
  }
  require(input.size() >= 24, "a header from fewer than 24 bytes");
  const bool bigEndian = reading.header.bigEndian;
  require(wire32(input.data() + 16, bigEndian) == reading.header.snapLength, "snap length is not the header's");
  require(wire32(input.data() + 20, bigEndian) == reading.header.linkType, "link type is not the header's");
  size_t at = 24;
  for (const PcapRecord& record : reading.records) {
    require(at + 16 <= input.size(), "a record header past the end of the input");
    const uint8_t* header = input.data() + at;
    const uint64_t seconds = wire32(header, bigEndian);
    const uint64_t fraction = wire32(header + 4, bigEndian);
    const uint64_t nanos = seconds * 1'000'000'000 + fraction * (reading.header.nanosecondTimestamps ? 1 : 1000);
    const CaptureInfo& info = record.info;
    require(static_cast<uint64_t>(info.Timestamp.unixSeconds) * 1'000'000'000 + info.Timestamp.nanoseconds == nanos,
            "timestamp is not seconds plus fraction");
    require(wire32(header + 8, bigEndian) == info.CaptureLength, "captured length is not the record header's");
    require(wire32(header + 12, bigEndian) == info.Length, "original length is not the record header's");
    at += 16;
    require(at + info.CaptureLength <= input.size(), "record data past the end of the input");
    require(info.CaptureLength == 0 || std::memcmp(record.data.data(), input.data() + at, info.CaptureLength) == 0,
            "record bytes differ from the input");
    at += info.CaptureLength;
  }
  if (reading.endedCleanly)
    require(at == input.size(), "a clean end before the end of the input");
  else
    require(at < input.size(), "a broken record at the end of the input");
}

void requireSameRecords(const Reading& a, const Reading& b, bool allowShorter) {
  if (!allowShorter) {
    require(a.headerRead == b.headerRead, "header accepted with one buffer size only");
    require(a.records.size() == b.records.size(), "buffer size changed the number of records");
    require(a.endedCleanly == b.endedCleanly, "buffer size changed how the stream ended");
  }
  const size_t common = std::min(a.records.size(), b.records.size());
  for (size_t i = 0; i < common; ++i) {
    const PcapRecord& x = a.records[i];
    const PcapRecord& y = b.records[i];
    require(x.info.Timestamp == y.info.Timestamp && x.info.CaptureLength == y.info.CaptureLength &&
                x.info.Length == y.info.Length,
            "buffer size changed a record header");
    require(x.data.size() == 0 || std::memcmp(x.data.data(), y.data.data(), x.data.size()) == 0,
            "buffer size changed record bytes");
  }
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
  requireWellFormed(large);
  requireWellFormed(small);

  const bool gzip = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
  if (!gzip) {
    requireMatchesInput(large, {data, size});
    requireMatchesInput(small, {data, size});
  }
  // A corrupt gzip stream may be noticed after a different number of records
  // depending on how much is inflated at once; the records read before must
  // still agree.
  requireSameRecords(large, small, /*allowShorter=*/gzip && !(large.endedCleanly && small.endedCleanly));
  return 0;
}
