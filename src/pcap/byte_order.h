// The byte order of the capture formats' fields: pcap and pcapng files are
// written in their writer's order, which their magic numbers tell.
#pragma once

#include <cstdint>

namespace ixsentry {

inline uint32_t littleEndian32(const uint8_t* b) {
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

inline uint32_t bigEndian32(const uint8_t* b) {
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

// A file's 32- and 16-bit fields in its own order.
inline uint32_t captureField32(const uint8_t* b, bool bigEndian) {
  return bigEndian ? bigEndian32(b) : littleEndian32(b);
}

inline uint16_t captureField16(const uint8_t* b, bool bigEndian) {
  if (bigEndian) return static_cast<uint16_t>(b[0] << 8 | b[1]);
  return static_cast<uint16_t>(b[0] | b[1] << 8);
}

}  // namespace ixsentry
