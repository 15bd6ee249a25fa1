// Reads the classic pcap capture format (24-byte file header, then 16-byte
// record headers each followed by the captured bytes) from a file descriptor:
// the capture tool's pipe, a capture file, standard input. gzip-compressed
// streams are read the same way.
#pragma once

#include <cstdint>
#include <string>

#include "badpackettypes/bad_packet.h"
#include "pcap/byte_source.h"
#include "pcap/capture_error.h"

namespace ixsentry {

// The metadata of one pcap record.
struct CaptureInfo {
  CaptureTime Timestamp;       // UTC, nanosecond resolution
  uint32_t CaptureLength = 0;  // bytes present in the record
  uint32_t Length = 0;         // length of the frame on the wire
};

struct PcapFileHeader {
  bool bigEndian = false;
  bool nanosecondTimestamps = false;
  uint16_t versionMajor = 0;
  uint16_t versionMinor = 0;
  uint32_t snapLength = 0;
  uint32_t linkType = 0;  // read, never examined: every record is taken as Ethernet
};

class PcapReader {
 public:
  // Reads from `fd`, which the caller keeps owning.
  explicit PcapReader(int fd, size_t bufferSize = 256 * 1024);

  // Reads and checks the file header; waits until the writer has written it.
  // Only pcap 2.4 with one of the four magic numbers (either byte order,
  // micro- or nanosecond timestamps) is accepted. False with error() set
  // otherwise.
  bool readHeader();

  // Reads the next record into a buffer of its own, which nothing reuses, so
  // records handed on may keep referring to it. False with error() set when
  // the record is malformed or cut short, or when the stream ends; after a
  // failure nothing more is read.
  bool readRecord(SharedBytes& packetData, CaptureInfo& captureInfo);

  const PcapFileHeader& header() const { return header_; }
  const CaptureError& error() const { return error_; }
  // After a failed readRecord: whether the stream simply ended between two
  // records (rather than breaking inside one or failing to read).
  bool endedCleanly() const { return endedCleanly_; }

 private:
  bool fail(std::string message);
  bool failRead(ReadStatus status, const char* where);
  uint32_t field32(const uint8_t* bytes) const;
  uint16_t field16(const uint8_t* bytes) const;
  bool readLargeRecord(SharedBytes& packetData, uint32_t length);

  ByteSource source_;
  PcapFileHeader header_;
  CaptureError error_;
  bool headerRead_ = false;
  bool failed_ = false;
  bool endedCleanly_ = false;
};

}  // namespace ixsentry
