#include "pcap/pcap_reader.h"

#include <algorithm>
#include <vector>

namespace ixsentry {

namespace {

constexpr size_t fileHeaderSize = 24;
constexpr size_t recordHeaderSize = 16;
constexpr uint32_t nanosecondsPerSecond = 1'000'000'000;
// Records up to this size get their buffer before their bytes arrive. Larger
// ones (far above any real snap length) are gathered as their bytes come in,
// so a corrupt length field cannot make us reserve gigabytes for a stream
// that then ends.
constexpr uint32_t directAllocationLimit = 1 << 20;

uint32_t littleEndian32(const uint8_t* b) {
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

}  // namespace

PcapReader::PcapReader(int fd, size_t bufferSize) : source_(fd, bufferSize) {}

uint32_t PcapReader::field32(const uint8_t* b) const {
  if (header_.bigEndian) return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
  return littleEndian32(b);
}

uint16_t PcapReader::field16(const uint8_t* b) const {
  if (header_.bigEndian) return static_cast<uint16_t>(b[0] << 8 | b[1]);
  return static_cast<uint16_t>(b[0] | b[1] << 8);
}

std::unexpected<Error> PcapReader::stop(std::string message) {
  failure_ = Error{std::move(message), false};
  return std::unexpected(*failure_);
}

std::unexpected<Error> PcapReader::stopOnRead(ReadStatus status, const char* where) {
  if (status == ReadStatus::Failed) return stop(source_.errorText());
  return stop(std::string("capture stream ends inside ") + where);
}

Result<void> PcapReader::readHeader() {
  if (failure_) return std::unexpected(*failure_);
  if (ended_) return fail("capture stream ended");
  uint8_t bytes[fileHeaderSize];
  ReadStatus status = source_.readExact(bytes, sizeof bytes);
  if (status == ReadStatus::End) return stop("capture stream is empty");
  if (status != ReadStatus::Ok) return stopOnRead(status, "the file header");

  switch (littleEndian32(bytes)) {
    case 0xa1b2c3d4:
      header_.bigEndian = false;
      header_.nanosecondTimestamps = false;
      break;
    case 0xd4c3b2a1:
      header_.bigEndian = true;
      header_.nanosecondTimestamps = false;
      break;
    case 0xa1b23c4d:
      header_.bigEndian = false;
      header_.nanosecondTimestamps = true;
      break;
    case 0x4d3cb2a1:
      header_.bigEndian = true;
      header_.nanosecondTimestamps = true;
      break;
    default: return stop("not a pcap stream: unknown magic number");
  }
  header_.versionMajor = field16(bytes + 4);
  header_.versionMinor = field16(bytes + 6);
  if (header_.versionMajor != 2 || header_.versionMinor != 4) {
    return stop("unsupported pcap version " + std::to_string(header_.versionMajor) + "." +
                std::to_string(header_.versionMinor));
  }
  // Bytes 8-15 (time zone offset, accuracy) carry nothing we use.
  header_.snapLength = field32(bytes + 16);
  header_.linkType = field32(bytes + 20);
  headerRead_ = true;
  return {};
}

Result<SharedBytes> PcapReader::readLargeRecord(uint32_t length) {
  std::vector<uint8_t> gathered;
  size_t have = 0;
  while (have < length) {
    size_t chunk = std::min<size_t>(directAllocationLimit, length - have);
    gathered.resize(have + chunk);
    ReadStatus status = source_.readExact(gathered.data() + have, chunk);
    if (status != ReadStatus::Ok) {
      return stopOnRead(status == ReadStatus::End ? ReadStatus::Truncated : status, "record data");
    }
    have += chunk;
  }
  return SharedBytes::copyOf(gathered);
}

Result<std::optional<PcapRecord>> PcapReader::readRecord() {
  if (failure_) return std::unexpected(*failure_);
  if (ended_) return std::nullopt;
  if (!headerRead_) return stop("pcap file header not read");
  uint8_t bytes[recordHeaderSize];
  ReadStatus status = source_.readExact(bytes, sizeof bytes);
  if (status == ReadStatus::End) {
    ended_ = true;
    return std::nullopt;
  }
  if (status != ReadStatus::Ok) return stopOnRead(status, "a record header");

  uint32_t seconds = field32(bytes);
  uint32_t fraction = field32(bytes + 4);
  lastFraction_ = fraction;
  uint32_t capturedLength = field32(bytes + 8);
  uint32_t originalLength = field32(bytes + 12);
  if (capturedLength > header_.snapLength) {
    return stop("record of " + std::to_string(capturedLength) + " captured bytes exceeds the snap length " +
                std::to_string(header_.snapLength));
  }
  if (capturedLength > originalLength) {
    return stop("record of " + std::to_string(capturedLength) + " captured bytes exceeds its original length " +
                std::to_string(originalLength));
  }

  PcapRecord record;
  uint64_t fractionNanos = header_.nanosecondTimestamps ? uint64_t{fraction} : uint64_t{fraction} * 1000;
  record.info.Timestamp.unixSeconds = int64_t{seconds} + static_cast<int64_t>(fractionNanos / nanosecondsPerSecond);
  record.info.Timestamp.nanoseconds = static_cast<uint32_t>(fractionNanos % nanosecondsPerSecond);
  record.info.Timestamp.utcOffsetSeconds = 0;
  record.info.CaptureLength = capturedLength;
  record.info.Length = originalLength;

  if (capturedLength > directAllocationLimit) {
    Result<SharedBytes> large = readLargeRecord(capturedLength);
    if (!large) return std::unexpected(std::move(large.error()));
    record.data = std::move(*large);
    return record;
  }
  uint8_t* writable = nullptr;
  record.data = SharedBytes::allocate(capturedLength, writable);
  if (capturedLength > 0) {
    status = source_.readExact(writable, capturedLength);
    if (status != ReadStatus::Ok) {
      return stopOnRead(status == ReadStatus::End ? ReadStatus::Truncated : status, "record data");
    }
  }
  return record;
}

}  // namespace ixsentry
