// The collector: the single consumer of both queues, on the main thread.
#pragma once

#include <string>

#include "badpackettypes/bad_packet.h"

namespace ixsentry {

// Gathers known-bad records into one batch per minute and unknown samples into
// an in-memory pcap file, handing each finished batch to an upload task.
// Never returns.
[[noreturn]] void runCollector(BadPacketQueue& badpackets, BadPacketQueue& unknownpackets,
                               std::string endpoint, std::string unknownEndpoint);

}  // namespace ixsentry
