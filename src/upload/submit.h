// Posting finished batches to the two endpoints, each in a task of its own,
// with up to ten attempts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "badpackettypes/bad_packet.h"
#include "common/clock.h"
#include "upload/http_poster.h"

namespace ixsentry {

// Posts the known-bad batch as JSON ("application/json").
void submitBadPackets(std::vector<BadPacket> packets, std::string endpoint);

// Posts one complete pcap file of unknown samples ("application/pcap").
void submitUnknownPacketspcap(std::vector<uint8_t> buf, std::string endpoint);

// The same uploads with the HTTP client and the clock that paces the retries
// given by the caller; the two above use the real client and systemClock().
void submitBadPacketsWith(HttpPoster& poster, const Clock& clock, const std::vector<BadPacket>& packets,
                          const std::string& endpoint);
void submitUnknownPacketspcapWith(HttpPoster& poster, const Clock& clock, const std::vector<uint8_t>& buf,
                                  const std::string& endpoint);

// Short text for a byte count in steps of 1000: "999 B", "1.2 KB", "1.0 MB".
std::string ByteCountIEC(int64_t count);

}  // namespace ixsentry
