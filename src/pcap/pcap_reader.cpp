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

bool PcapReader::fail(std::string message) {
  failed_ = true;
  error_.message = std::move(message);
  return false;
}

bool PcapReader::failRead(ReadStatus status, const char* where) {
  if (status == ReadStatus::Failed) return fail(source_.errorText());
  return fail(std::string("capture stream ends inside ") + where);
}

bool PcapReader::readHeader() {
  if (failed_) return false;
  uint8_t bytes[fileHeaderSize];
  ReadStatus status = source_.readExact(bytes, sizeof bytes);
  if (status == ReadStatus::End) return fail("capture stream is empty");
  if (status != ReadStatus::Ok) return failRead(status, "the file header");

  switch (littleEndian32(bytes)) {
    case 0xa1b2c3d4: header_.bigEndian = false; header_.nanosecondTimestamps = false; break;
    case 0xd4c3b2a1: header_.bigEndian = true; header_.nanosecondTimestamps = false; break;
    case 0xa1b23c4d: header_.bigEndian = false; header_.nanosecondTimestamps = true; break;
    case 0x4d3cb2a1: header_.bigEndian = true; header_.nanosecondTimestamps = true; break;
    default: return fail("not a pcap stream: unknown magic number");
  }
  header_.versionMajor = field16(bytes + 4);
  header_.versionMinor = field16(bytes + 6);
  if (header_.versionMajor != 2 || header_.versionMinor != 4) {
    return fail("unsupported pcap version " + std::to_string(header_.versionMajor) + "." +
                std::to_string(header_.versionMinor));
  }
  // Bytes 8-15 (time zone offset, accuracy) carry nothing we use.
  header_.snapLength = field32(bytes + 16);
  header_.linkType = field32(bytes + 20);
  headerRead_ = true;
  return true;
}

bool PcapReader::readLargeRecord(SharedBytes& packetData, uint32_t length) {
  std::vector<uint8_t> gathered;
  size_t have = 0;
  while (have < length) {
    size_t chunk = std::min<size_t>(directAllocationLimit, length - have);
    gathered.resize(have + chunk);
    ReadStatus status = source_.readExact(gathered.data() + have, chunk);
    if (status != ReadStatus::Ok) return failRead(status == ReadStatus::End ? ReadStatus::Truncated : status, "record data");
    have += chunk;
  }
  packetData = SharedBytes::copyOf(gathered);
  return true;
}

bool PcapReader::readRecord(SharedBytes& packetData, CaptureInfo& captureInfo) {
  if (failed_) return false;
  if (!headerRead_) return fail("pcap file header not read");
  uint8_t bytes[recordHeaderSize];
  ReadStatus status = source_.readExact(bytes, sizeof bytes);
  if (status == ReadStatus::End) {
    endedCleanly_ = true;
    return fail("capture stream ended");
  }
  if (status != ReadStatus::Ok) return failRead(status, "a record header");

  uint32_t seconds = field32(bytes);
  uint32_t fraction = field32(bytes + 4);
  uint32_t capturedLength = field32(bytes + 8);
  uint32_t originalLength = field32(bytes + 12);
  if (capturedLength > header_.snapLength) {
    return fail("record of " + std::to_string(capturedLength) + " captured bytes exceeds the snap length " +
                std::to_string(header_.snapLength));
  }
  if (capturedLength > originalLength) {
    return fail("record of " + std::to_string(capturedLength) + " captured bytes exceeds its original length " +
                std::to_string(originalLength));
  }

  uint64_t fractionNanos = header_.nanosecondTimestamps ? uint64_t{fraction} : uint64_t{fraction} * 1000;
  captureInfo.Timestamp.unixSeconds = int64_t{seconds} + static_cast<int64_t>(fractionNanos / nanosecondsPerSecond);
  captureInfo.Timestamp.nanoseconds = static_cast<uint32_t>(fractionNanos % nanosecondsPerSecond);
  captureInfo.Timestamp.utcOffsetSeconds = 0;
  captureInfo.CaptureLength = capturedLength;
  captureInfo.Length = originalLength;

  if (capturedLength > directAllocationLimit) return readLargeRecord(packetData, capturedLength);
  uint8_t* writable = nullptr;
  SharedBytes buffer = SharedBytes::allocate(capturedLength, writable);
  if (capturedLength > 0) {
    status = source_.readExact(writable, capturedLength);
    if (status != ReadStatus::Ok) {
      return failRead(status == ReadStatus::End ? ReadStatus::Truncated : status, "record data");
    }
  }
  packetData = std::move(buffer);
  return true;
}

}  // namespace ixsentry
