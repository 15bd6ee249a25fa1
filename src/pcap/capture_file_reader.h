// Reads a capture file as an operator hands it over: the classic pcap format
// (either byte order, micro- or nanosecond timestamps) or pcapng, the format
// packet analysers write by default, either of them optionally gzip
// compressed. It serves the offline tools; the daemon's pipe has its own
// reader (pcap_reader.h), which hands out records that outlive the next
// read. Both read classic records the same way (ClassicPcapRecords).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "pcap/byte_source.h"
#include "pcap/classic_pcap.h"
#include "pcap/pcap_reader.h"

namespace ixsentry {

enum class CaptureFileFormat : uint8_t { Pcap, PcapNG };

inline constexpr uint32_t linkTypeEthernet = 1;

// One captured frame. `bytes` lives in the reader's buffers (the block read
// last, or the record's own when it straddled two blocks): it is valid until
// the next call of next(), which reuses them instead of allocating per frame.
struct CaptureFrame {
  std::span<const uint8_t> bytes;
  CaptureInfo info;
  uint32_t linkType = linkTypeEthernet;
};

class CaptureFileReader {
 public:
  // Reads from `fd`, which the caller keeps owning.
  explicit CaptureFileReader(int fd, size_t bufferSize = 256 * 1024);

  // Reads the file header (pcap) or the first section header (pcapng) and
  // decides the format. Once the stream has ended or failed, fails.
  Result<void> open();

  // The next frame, or nullopt when the stream ended cleanly between two
  // records (pcap) or blocks (pcapng). Blocks other than packets (statistics,
  // name resolution, custom blocks) are skipped. A pcapng packet of an
  // interface whose link type is not Ethernet fails the stream: its bytes
  // would be misread as Ethernet frames. Once the stream has ended or failed,
  // every later call gives that same outcome.
  Result<std::optional<CaptureFrame>> next();

  CaptureFileFormat format() const { return format_; }

 private:
  // What a pcapng interface description says about its packets.
  struct Interface {
    uint32_t linkType = 0;
    uint32_t snapLength = 0;
    bool binaryResolution = false;  // units of 2^-exponent seconds, else 10^-exponent
    uint8_t exponent = 6;
    uint64_t unitsPerSecond = 1'000'000;
    int64_t offsetSeconds = 0;
  };

  std::unexpected<Error> stop(std::string message);
  std::unexpected<Error> stopOnRead(ReadStatus status, const char* where);
  uint32_t field32(const uint8_t* bytes) const;
  uint16_t field16(const uint8_t* bytes) const;

  Result<void> openPcap(const uint8_t magic[4]);
  Result<std::optional<CaptureFrame>> nextPcap();

  // Reads a section header whose block type has been read already.
  Result<void> readSectionHeader();
  Result<void> readInterface(std::span<const uint8_t> body);
  Result<std::optional<CaptureFrame>> nextPcapNG();
  Result<CaptureFrame> packetOf(uint32_t interfaceId, uint64_t timestamp, uint32_t capturedLength,
                                uint32_t originalLength, std::span<const uint8_t> data);

  ByteSource source_;
  ClassicPcapRecords classic_{source_};
  CaptureFileFormat format_ = CaptureFileFormat::Pcap;
  bool bigEndian_ = false;             // pcapng
  std::vector<Interface> interfaces_;  // of the current pcapng section
  std::vector<uint8_t> buffer_;        // the current record or block body
  std::optional<Error> failure_;
  bool opened_ = false;
  bool ended_ = false;
};

}  // namespace ixsentry
