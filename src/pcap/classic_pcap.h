// The classic pcap format, read the same way by the daemon's stream reader
// and the offline tools' capture-file reader: the magic number (byte order
// and timestamp unit), the rest of the 24-byte file header, and the records,
// each a 16-byte header with its checks and then the captured bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "pcap/byte_order.h"
#include "pcap/byte_source.h"
#include "wire/bad_packet.h"

namespace ixsentry {

// The metadata of one pcap record.
struct CaptureInfo {
  CaptureTime Timestamp;       // UTC, nanosecond resolution
  uint32_t CaptureLength = 0;  // bytes present in the record
  uint32_t Length = 0;         // length of the frame on the wire

  friend bool operator==(const CaptureInfo&, const CaptureInfo&) = default;
};

inline constexpr size_t classicPcapMagicSize = 4;
inline constexpr size_t classicPcapHeaderRestSize = 20;  // the file header after its magic
inline constexpr size_t classicPcapRecordHeaderSize = 16;

// What the magic number says: one of four (either byte order, micro- or
// nanosecond timestamps); nullopt for any other.
struct ClassicPcapForm {
  bool bigEndian = false;
  bool nanosecondTimestamps = false;
};

inline std::optional<ClassicPcapForm> classicPcapForm(const uint8_t* magic) {
  switch (littleEndian32(magic)) {
    case 0xa1b2c3d4: return ClassicPcapForm{false, false};
    case 0xd4c3b2a1: return ClassicPcapForm{true, false};
    case 0xa1b23c4d: return ClassicPcapForm{false, true};
    case 0x4d3cb2a1: return ClassicPcapForm{true, true};
    default: return std::nullopt;
  }
}

inline constexpr const char* notClassicPcapText = "not a pcap stream: unknown magic number";

// The file header's fields after the magic. Bytes 4-11 of them (time zone
// offset, accuracy) carry nothing used.
struct ClassicPcapHeaderFields {
  uint16_t versionMajor = 0;
  uint16_t versionMinor = 0;
  uint32_t snapLength = 0;
  uint32_t linkType = 0;
};

inline ClassicPcapHeaderFields classicPcapHeaderFields(const uint8_t* rest, bool bigEndian) {
  return {captureField16(rest, bigEndian), captureField16(rest + 2, bigEndian), captureField32(rest + 12, bigEndian),
          captureField32(rest + 16, bigEndian)};
}

// Only pcap 2.4 is read.
inline Result<void> checkClassicPcapVersion(const ClassicPcapHeaderFields& fields) {
  if (fields.versionMajor != 2 || fields.versionMinor != 4) {
    return fail("unsupported pcap version " + std::to_string(fields.versionMajor) + "." +
                std::to_string(fields.versionMinor));
  }
  return {};
}

// What is wrong with a record header's lengths, if anything.
enum class ClassicPcapRecordFault : uint8_t {
  None,
  OverSnapLength,      // more captured bytes than the file's snap length
  OverOriginalLength,  // more captured bytes than the frame had
};

// One record header as read: its metadata, with a timestamp fraction of a
// second or more carried into the seconds, the fraction field as the file
// holds it, and what is wrong with its lengths. Reading it builds no text:
// it runs for every frame.
struct ClassicPcapRecordHeader {
  CaptureInfo info;
  uint32_t fractionField = 0;
  ClassicPcapRecordFault fault = ClassicPcapRecordFault::None;
};

// Reads a record header and checks its lengths: the captured bytes may pass
// neither the snap length nor the frame's original length.
inline ClassicPcapRecordHeader readClassicPcapRecordHeader(const uint8_t* bytes, ClassicPcapForm form,
                                                           uint32_t snapLength) {
  constexpr uint64_t nanosecondsPerSecond = 1'000'000'000;
  ClassicPcapRecordHeader header;
  const uint32_t seconds = captureField32(bytes, form.bigEndian);
  header.fractionField = captureField32(bytes + 4, form.bigEndian);
  header.info.CaptureLength = captureField32(bytes + 8, form.bigEndian);
  header.info.Length = captureField32(bytes + 12, form.bigEndian);
  if (header.info.CaptureLength > snapLength) {
    header.fault = ClassicPcapRecordFault::OverSnapLength;
  } else if (header.info.CaptureLength > header.info.Length) {
    header.fault = ClassicPcapRecordFault::OverOriginalLength;
  }
  const uint64_t fraction = header.fractionField;
  const uint64_t fractionNanos = form.nanosecondTimestamps ? fraction : fraction * 1000;
  header.info.Timestamp.unixSeconds = int64_t{seconds} + static_cast<int64_t>(fractionNanos / nanosecondsPerSecond);
  header.info.Timestamp.nanoseconds = static_cast<uint32_t>(fractionNanos % nanosecondsPerSecond);
  header.info.Timestamp.utcOffsetSeconds = 0;
  return header;
}

// Why a record header with a fault is refused.
inline std::string classicPcapRecordFaultText(const ClassicPcapRecordHeader& header, uint32_t snapLength) {
  const std::string captured = "record of " + std::to_string(header.info.CaptureLength) + " captured bytes exceeds ";
  if (header.fault == ClassicPcapRecordFault::OverSnapLength) {
    return captured + "the snap length " + std::to_string(snapLength);
  }
  return captured + "its original length " + std::to_string(header.info.Length);
}

// The records of a classic pcap stream, read from a byte source once the
// file header has been taken. Each reader of the format places the captured
// bytes where it keeps them: the daemon's stream reader in a buffer of the
// record's own, the capture-file reader in one it reuses. The per-record
// steps are inline and build no text unless the stream is at fault, since
// they run for every frame.
class ClassicPcapRecords {
 public:
  explicit ClassicPcapRecords(ByteSource& source) : source_(source) {}

  // Takes the file header after its magic number, which said `form`, and
  // checks its version. The fields are kept even when the version is
  // refused, for the caller to show.
  Result<void> takeFileHeader(ClassicPcapForm form, const uint8_t* rest) {
    form_ = form;
    fields_ = classicPcapHeaderFields(rest, form.bigEndian);
    return checkClassicPcapVersion(fields_);
  }

  ClassicPcapForm form() const { return form_; }
  const ClassicPcapHeaderFields& fields() const { return fields_; }

  // How one step over the records went. A failed step keeps its reason,
  // built only then, for failure().
  enum class Step : uint8_t { Ok, End, Failed };

  // Reads and checks the next record header into `info`: End when the
  // stream ended cleanly between two records. Its captured bytes
  // (info.CaptureLength) are to be read next with readData.
  Step nextHeader(CaptureInfo& info) {
    uint8_t bytes[classicPcapRecordHeaderSize];
    const ReadStatus status = source_.readExact(bytes, sizeof bytes);
    if (status == ReadStatus::End) return Step::End;
    if (status != ReadStatus::Ok) return failedRead(status, "a record header");
    const ClassicPcapRecordHeader header = readClassicPcapRecordHeader(bytes, form_, fields_.snapLength);
    lastFraction_ = header.fractionField;
    if (header.fault != ClassicPcapRecordFault::None) return faultyHeader(header);
    // Field by field: a whole-struct copy of what was just stored in
    // pieces makes the processor wait for the stores to land.
    info.Timestamp.unixSeconds = header.info.Timestamp.unixSeconds;
    info.Timestamp.nanoseconds = header.info.Timestamp.nanoseconds;
    info.Timestamp.utcOffsetSeconds = 0;
    info.CaptureLength = header.info.CaptureLength;
    info.Length = header.info.Length;
    return Step::Ok;
  }

  // Reads the record's `length` captured bytes into `into`.
  Step readData(uint8_t* into, size_t length) {
    if (length == 0) return Step::Ok;
    const ReadStatus status = source_.readExact(into, length);
    if (status != ReadStatus::Ok) return failedRead(status, "record data");
    return Step::Ok;
  }
  // Takes them where they lie in the caller's bytes (only where the source
  // readsInPlace()): `where` points at them.
  Step readDataInPlace(size_t length, const uint8_t*& where) {
    const ReadStatus status = source_.readInPlace(length, where);
    if (status != ReadStatus::Ok) return failedRead(status, "record data");
    return Step::Ok;
  }
  // Reads them into the start of `buffer`, grown in steps as they arrive,
  // so that a corrupt length cannot reserve memory the stream never fills.
  Step readData(std::vector<uint8_t>& buffer, size_t length) {
    const ReadStatus status = source_.readGrowing(buffer, length);
    if (status != ReadStatus::Ok) return failedRead(status, "record data");
    return Step::Ok;
  }

  // Why the last step failed; empty before any has.
  const std::string& failure() const { return failure_; }

  // Takes them where they lie in the source's block when the whole record
  // is in it, else reads them into `scratch` (see ByteSource::readBorrowed).
  Step readDataBorrowed(size_t length, std::vector<uint8_t>& scratch, const uint8_t*& where) {
    const ReadStatus status = source_.readBorrowed(length, scratch, where);
    if (status != ReadStatus::Ok) return failedRead(status, "record data");
    return Step::Ok;
  }

  // The timestamp fraction of the record header read last, as the file
  // holds it (see readClassicPcapRecordHeader).
  uint32_t lastFractionField() const { return lastFraction_; }

 private:
  // Why reading `where` stopped short; an end before its first byte counts
  // as cut short, since `where` was due.
  Step failedRead(ReadStatus status, const char* where);
  Step faultyHeader(const ClassicPcapRecordHeader& header);

  ByteSource& source_;
  ClassicPcapForm form_;
  ClassicPcapHeaderFields fields_;
  uint32_t lastFraction_ = 0;
  std::string failure_;
};

}  // namespace ixsentry
