// Reads the classic pcap capture format (24-byte file header, then 16-byte
// record headers each followed by the captured bytes) from a file descriptor
// (the capture tool's pipe, a capture file, standard input) or from memory.
// gzip-compressed streams are read the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"
#include "pcap/byte_source.h"
#include "pcap/classic_pcap.h"  // CaptureInfo
#include "wire/bad_packet.h"

namespace ixsentry {

// One pcap record: the captured bytes, in a buffer of their own that nothing
// reuses (records handed on may keep referring to it), and their metadata.
struct PcapRecord {
  SharedBytes data;
  CaptureInfo info;
};

// One record left where it lies in the bytes a reader was made over.
struct PcapRecordView {
  std::span<const uint8_t> data;
  CaptureInfo info;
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
  // Reads `bytes` in place (an upload's body), which the caller keeps alive
  // while this reader is used.
  explicit PcapReader(std::span<const uint8_t> bytes);

  // Reads and checks the file header; waits until the writer has written it.
  // Only pcap 2.4 with one of the four magic numbers (either byte order,
  // micro- or nanosecond timestamps) is accepted. Once the stream has ended
  // or failed, fails without reading.
  Result<void> readHeader();

  // The next record, or nullopt when the stream ended cleanly between two
  // records. Fails when the record is malformed or cut short, or when the
  // stream cannot be read. Once the stream has ended or failed, every later
  // call gives that same outcome and nothing more is read.
  Result<std::optional<PcapRecord>> readRecord();

  // The next record as readRecord gives it, with the same outcomes, but its
  // bytes left where they lie in the bytes this reader was made over (an
  // upload's body) rather than copied into a buffer of their own: reading a
  // whole file this way allocates nothing. The bytes stay valid for as long
  // as the caller keeps its own. Only for plain bytes in memory: over a
  // descriptor or compressed bytes it fails.
  Result<std::optional<PcapRecordView>> readRecordInPlace();

  const PcapFileHeader& header() const { return header_; }
  // The timestamp fraction of the record read last, as the file holds it:
  // the record's time carries a fraction of a whole second or more into its
  // seconds, which a reader that gives the fraction a meaning of its own
  // (the unknown samples' exchange id) must refuse instead.
  uint32_t lastFractionField() const { return records_.lastFractionField(); }

 private:
  // Records `message` as the reason the stream failed and returns it.
  std::unexpected<Error> stop(std::string message);
  // The next record's header, checked; nullopt when the stream ended
  // cleanly before it.
  Result<std::optional<CaptureInfo>> readRecordHeader();

  ByteSource source_;
  ClassicPcapRecords records_{source_};
  PcapFileHeader header_;
  std::optional<Error> failure_;
  bool headerRead_ = false;
  bool ended_ = false;
};

}  // namespace ixsentry
