/*
 * Builds a pcap file in memory by appending to a vector the caller owns: one call for the file
 * header, then one for each record. Bytes already in the vector are left as they are, so the
 * caller starts with an empty one.
 */
#include "pcap/pcap_writer.h"

namespace ixsentry {
namespace {

constexpr uint32_t microsecondMagic = 0xa1b2c3d4;

void appendLittleEndian16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

// Shifting fixes the byte order on any host: 0xa1b2c3d4 goes out as d4 c3 b2 a1.
void appendLittleEndian32(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value >> 16));
  out.push_back(static_cast<uint8_t>(value >> 24));
}

}  // namespace

void writePcapFileHeader(std::vector<uint8_t>& out, uint32_t snapLength, uint32_t linkType) {
  appendLittleEndian32(out, microsecondMagic);
  appendLittleEndian16(out, 2);  // major version
  appendLittleEndian16(out, 4);  // minor version
  appendLittleEndian32(out, 0);  // time zone correction
  appendLittleEndian32(out, 0);  // timestamp accuracy
  appendLittleEndian32(out, snapLength);
  appendLittleEndian32(out, linkType);
}

bool writePcapRecord(std::vector<uint8_t>& out, const PcapRecordHeader& header, std::span<const uint8_t> frame) {
  // Tested before the first append, so a refusal leaves no half-written header. A 1500-byte frame
  // cut to 128 bytes passes with lengths 128 and 1500.
  if (header.capturedLength != frame.size() || header.capturedLength > header.originalLength) return false;
  appendLittleEndian32(out, header.seconds);
  appendLittleEndian32(out, header.microseconds);
  appendLittleEndian32(out, header.capturedLength);
  appendLittleEndian32(out, header.originalLength);
  out.insert(out.end(), frame.begin(), frame.end());
  return true;
}

}  // namespace ixsentry
