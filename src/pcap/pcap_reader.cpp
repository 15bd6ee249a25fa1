/*
 * Reads a classic pcap stream one record at a time, leaving the format's checks to
 * ClassicPcapRecords and keeping the stream's state itself. readHeader must succeed first, since
 * it supplies the byte order, timestamp unit and snap length by which records are read. Both
 * record calls go through readRecordHeader and then take the captured bytes, which leaves the
 * source at the next record header. A failure passed to stop() is kept in failure_ and given again
 * by later calls.
 */
#include "pcap/pcap_reader.h"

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

std::unexpected<Error> PcapReader::stop(std::string message) {
  failure_ = Error{std::move(message), false};
  return std::unexpected(*failure_);
}

Result<void> PcapReader::readHeader() {
  if (failure_) return std::unexpected(*failure_);
  // Not passed to stop(): a failure stored here would turn the clean end that later record calls
  // report into an error.
  if (ended_) return fail("capture stream ended");
  uint8_t bytes[fileHeaderSize];
  ReadStatus status = source_.readExact(bytes, sizeof bytes);
  if (status == ReadStatus::End) return stop("capture stream is empty");
  if (status == ReadStatus::Failed) return stop(source_.errorText());
  if (status != ReadStatus::Ok) return stop("capture stream ends inside the file header");

  const std::optional<ClassicPcapForm> form = classicPcapForm(bytes);
  if (!form) return stop(notClassicPcapText);
  const Result<void> taken = records_.takeFileHeader(*form, bytes + classicPcapMagicSize);
  const ClassicPcapHeaderFields& fields = records_.fields();
  header_.bigEndian = form->bigEndian;
  header_.nanosecondTimestamps = form->nanosecondTimestamps;
  header_.versionMajor = fields.versionMajor;
  header_.versionMinor = fields.versionMinor;
  // Tested only after the form and version are copied, so header() can show a refused version; the
  // snap length and link type then stay 0.
  if (!taken) return stop(taken.error().message);
  header_.snapLength = fields.snapLength;
  header_.linkType = fields.linkType;
  headerRead_ = true;
  return {};
}

Result<std::optional<CaptureInfo>> PcapReader::readRecordHeader() {
  if (failure_) return std::unexpected(*failure_);
  if (ended_) return std::nullopt;
  if (!headerRead_) return stop("pcap file header not read");
  CaptureInfo info;
  switch (records_.nextHeader(info)) {
    case ClassicPcapRecords::Step::Ok: return info;
    case ClassicPcapRecords::Step::End: ended_ = true; return std::nullopt;
    case ClassicPcapRecords::Step::Failed: break;
  }
  return stop(records_.failure());
}

Result<std::optional<PcapRecordView>> PcapReader::readRecordInPlace() {
  // An earlier failure or an unread file header is left for readRecordHeader to report. The test
  // comes before any record header is consumed.
  if (!failure_ && headerRead_ && !source_.readsInPlace()) {
    return stop("records are read in place only from plain bytes in memory");
  }
  Result<std::optional<CaptureInfo>> info = readRecordHeader();
  if (!info) return std::unexpected(std::move(info.error()));
  if (!*info) return std::nullopt;
  const uint8_t* where = nullptr;
  if (records_.readDataInPlace((*info)->CaptureLength, where) != ClassicPcapRecords::Step::Ok) {
    return stop(records_.failure());
  }
  return PcapRecordView{std::span<const uint8_t>(where, (*info)->CaptureLength), **info};
}

Result<std::optional<PcapRecord>> PcapReader::readRecord() {
  Result<std::optional<CaptureInfo>> info = readRecordHeader();
  if (!info) return std::unexpected(std::move(info.error()));
  if (!*info) return std::nullopt;
  PcapRecord record;
  record.info = **info;
  const uint32_t capturedLength = record.info.CaptureLength;
  // A record of exactly 1048576 bytes still takes the direct path below; one of 1048577 is
  // gathered first.
  if (capturedLength > directAllocationLimit) {
    std::vector<uint8_t> gathered;
    if (records_.readData(gathered, capturedLength) != ClassicPcapRecords::Step::Ok) return stop(records_.failure());
    record.data = SharedBytes::copyOf(gathered);
    return record;
  }
  uint8_t* writable = nullptr;
  record.data = SharedBytes::allocate(capturedLength, writable);
  // With zero captured bytes readData returns Ok without using `writable` or reading the source,
  // so an empty record needs no case of its own.
  if (records_.readData(writable, capturedLength) != ClassicPcapRecords::Step::Ok) return stop(records_.failure());
  return record;
}

}  // namespace ixsentry
