// The capture worker: one per interface name, running capture sessions one
// after another for ever.
#pragma once

#include <string>

#include "badpackettypes/bad_packet.h"

namespace ixsentry {

[[noreturn]] void captureWorker(std::string NIC, BadPacketQueue& badpackets, BadPacketQueue& unknownpackets);

}  // namespace ixsentry
