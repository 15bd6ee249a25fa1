// Writing the classic pcap capture file format into a memory buffer: the
// unknown samples leave the process as one such file per upload.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace ixsentry {

// What the receiving service expects of every unknown batch.
inline constexpr uint32_t pcapSnapLength = 65536;
inline constexpr uint32_t pcapLinkTypeEthernet = 1;
inline constexpr size_t pcapFileHeaderSize = 24;
inline constexpr size_t pcapRecordHeaderSize = 16;

struct PcapRecordHeader {
  uint32_t seconds = 0;
  uint32_t microseconds = 0;
  uint32_t capturedLength = 0;
  uint32_t originalLength = 0;
};

// Appends the 24-byte file header: microsecond magic, version 2.4, no zone
// correction, all fields little-endian whatever the host.
void writePcapFileHeader(std::vector<uint8_t>& out, uint32_t snapLength, uint32_t linkType);

// Appends one record header and the frame. Refuses (returns false, writes
// nothing) when the captured length is not the number of frame bytes or is
// larger than the length on the wire. The snap length is deliberately not
// enforced: a longer frame is written whole with its true length.
bool writePcapRecord(std::vector<uint8_t>& out, const PcapRecordHeader& header, std::span<const uint8_t> frame);

}  // namespace ixsentry
