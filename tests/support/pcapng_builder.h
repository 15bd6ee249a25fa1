// pcapng streams built block by block, in either byte order, for the
// capture-file reader's tests and the quarantine tool's capture cases.
#pragma once

#include <cstdint>
#include <vector>

namespace ixsentry::testing {

struct PcapNGBuilder {
  bool bigEndian = false;
  std::vector<uint8_t> bytes;

  void put(uint64_t v, int size, std::vector<uint8_t>& out) const {
    for (int i = 0; i < size; ++i) out.push_back(uint8_t(v >> (8 * (bigEndian ? size - 1 - i : i))));
  }
  // A block of `type` around `body` (padded to 4 bytes), both lengths written.
  PcapNGBuilder& block(uint32_t type, std::vector<uint8_t> body) {
    while (body.size() % 4 != 0) body.push_back(0);
    const uint32_t length = static_cast<uint32_t>(body.size() + 12);
    put(type, 4, bytes);
    put(length, 4, bytes);
    bytes.insert(bytes.end(), body.begin(), body.end());
    put(length, 4, bytes);
    return *this;
  }
  PcapNGBuilder& section(uint16_t major = 1) {
    std::vector<uint8_t> body;
    put(0x1A2B3C4D, 4, body);
    put(major, 2, body);
    put(0, 2, body);
    put(~uint64_t{0}, 8, body);  // section length unknown
    return block(0x0A0D0D0A, body);
  }
  // An interface; `resolution` is the if_tsresol byte (6: microseconds).
  PcapNGBuilder& interface(uint16_t linkType = 1, uint32_t snap = 262144, uint8_t resolution = 6,
                           int64_t offsetSeconds = 0) {
    std::vector<uint8_t> body;
    put(linkType, 2, body);
    put(0, 2, body);
    put(snap, 4, body);
    put(9, 2, body);
    put(1, 2, body);
    body.insert(body.end(), {resolution, 0, 0, 0});
    if (offsetSeconds != 0) {
      put(14, 2, body);
      put(8, 2, body);
      put(static_cast<uint64_t>(offsetSeconds), 8, body);
    }
    put(0, 4, body);  // end of options
    return block(1, body);
  }
  PcapNGBuilder& packet(uint32_t interfaceId, uint64_t timestamp, const std::vector<uint8_t>& frame,
                        uint32_t originalLength = 0) {
    std::vector<uint8_t> body;
    put(interfaceId, 4, body);
    put(timestamp >> 32, 4, body);
    put(timestamp & 0xffffffff, 4, body);
    put(frame.size(), 4, body);
    put(originalLength != 0 ? originalLength : frame.size(), 4, body);
    body.insert(body.end(), frame.begin(), frame.end());
    return block(6, body);
  }
  PcapNGBuilder& simplePacket(const std::vector<uint8_t>& frame) {
    std::vector<uint8_t> body;
    put(frame.size(), 4, body);
    body.insert(body.end(), frame.begin(), frame.end());
    return block(3, body);
  }
};

}  // namespace ixsentry::testing
