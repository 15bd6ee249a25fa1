// The capture worker: one per interface name, running capture sessions one
// after another for ever.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "common/clock.h"
#include "wire/bad_packet.h"

namespace ixsentry {

// The pause between the end of one capture session and the start of the next.
inline constexpr std::chrono::seconds pauseBetweenSessions{3};

// Runs `sessions` capture sessions on NIC one after another, each followed by
// the pause on `clock`. captureWorker is this without an end.
void runCaptureSessions(const std::string& NIC, BadPacketQueue& badpackets, BadPacketQueue& unknownpackets,
                        const Clock& clock, size_t sessions);

[[noreturn]] void captureWorker(std::string NIC, BadPacketQueue& badpackets, BadPacketQueue& unknownpackets);

}  // namespace ixsentry
