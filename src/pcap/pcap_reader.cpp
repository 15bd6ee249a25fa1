#include "pcap/pcap_reader.h"

#include "pcap/byte_order.h"

#include <algorithm>
#include <vector>

namespace ixsentry {

namespace {

constexpr size_t fileHeaderSize = 24;
// Records up to this size get their buffer before their bytes arrive. Larger
// ones (far above any real snap length) are gathered as their bytes come in,
// so a corrupt length field cannot make us reserve gigabytes for a stream
// that then ends.
constexpr uint32_t directAllocationLimit = 1 << 20;

}  // namespace

PcapReader::PcapReader(int fd, size_t bufferSize) : source_(fd, bufferSize) {}

PcapReader::PcapReader(std::span<const uint8_t> bytes) : source_(bytes) {}

uint32_t PcapReader::field32(const uint8_t* b) const { return captureField32(b, header_.bigEndian); }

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

  const std::optional<ClassicPcapForm> form = classicPcapForm(bytes);
  if (!form) return stop(notClassicPcapText);
  header_.bigEndian = form->bigEndian;
  header_.nanosecondTimestamps = form->nanosecondTimestamps;
  const ClassicPcapHeaderFields fields = classicPcapHeaderFields(bytes + classicPcapMagicSize, form->bigEndian);
  header_.versionMajor = fields.versionMajor;
  header_.versionMinor = fields.versionMinor;
  if (Result<void> version = checkClassicPcapVersion(fields); !version) return stop(version.error().message);
  header_.snapLength = fields.snapLength;
  header_.linkType = fields.linkType;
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

Result<std::optional<CaptureInfo>> PcapReader::readRecordHeader() {
  if (failure_) return std::unexpected(*failure_);
  if (ended_) return std::nullopt;
  if (!headerRead_) return stop("pcap file header not read");
  uint8_t bytes[classicPcapRecordHeaderSize];
  ReadStatus status = source_.readExact(bytes, sizeof bytes);
  if (status == ReadStatus::End) {
    ended_ = true;
    return std::nullopt;
  }
  if (status != ReadStatus::Ok) return stopOnRead(status, "a record header");

  const ClassicPcapRecordHeader header = readClassicPcapRecordHeader(
      bytes, ClassicPcapForm{header_.bigEndian, header_.nanosecondTimestamps}, header_.snapLength);
  lastFraction_ = header.fractionField;
  if (header.fault != ClassicPcapRecordFault::None) {
    return stop(classicPcapRecordFaultText(header, header_.snapLength));
  }
  return header.info;
}

Result<std::optional<PcapRecordView>> PcapReader::readRecordInPlace() {
  if (!failure_ && headerRead_ && !source_.readsInPlace()) {
    return stop("records are read in place only from plain bytes in memory");
  }
  Result<std::optional<CaptureInfo>> info = readRecordHeader();
  if (!info) return std::unexpected(std::move(info.error()));
  if (!*info) return std::nullopt;
  const uint8_t* where = nullptr;
  const ReadStatus status = source_.readInPlace((*info)->CaptureLength, where);
  if (status != ReadStatus::Ok) {
    return stopOnRead(status == ReadStatus::End ? ReadStatus::Truncated : status, "record data");
  }
  return PcapRecordView{std::span<const uint8_t>(where, (*info)->CaptureLength), **info};
}

Result<std::optional<PcapRecord>> PcapReader::readRecord() {
  Result<std::optional<CaptureInfo>> info = readRecordHeader();
  if (!info) return std::unexpected(std::move(info.error()));
  if (!*info) return std::nullopt;
  const uint32_t capturedLength = (*info)->CaptureLength;

  PcapRecord record;
  record.info = **info;

  if (capturedLength > directAllocationLimit) {
    Result<SharedBytes> large = readLargeRecord(capturedLength);
    if (!large) return std::unexpected(std::move(large.error()));
    record.data = std::move(*large);
    return record;
  }
  uint8_t* writable = nullptr;
  record.data = SharedBytes::allocate(capturedLength, writable);
  if (capturedLength > 0) {
    const ReadStatus status = source_.readExact(writable, capturedLength);
    if (status != ReadStatus::Ok) {
      return stopOnRead(status == ReadStatus::End ? ReadStatus::Truncated : status, "record data");
    }
  }
  return record;
}

}  // namespace ixsentry
