// Posting finished batches to the two endpoints, each in a task of its own,
// with up to ten attempts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "badpackettypes/bad_packet.h"

namespace ixsentry {

// Posts the known-bad batch as JSON ("application/json").
void submitBadPackets(std::vector<BadPacket> packets, std::string endpoint);

// Posts one complete pcap file of unknown samples ("application/pcap").
void submitUnknownPacketspcap(std::vector<uint8_t> buf, std::string endpoint);

// Short text for a byte count in steps of 1000: "999 B", "1.2 KB", "1.0 MB".
std::string ByteCountIEC(int64_t count);

}  // namespace ixsentry
