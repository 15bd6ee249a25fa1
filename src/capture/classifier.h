// Decides for every captured frame whether it belongs to a protocol that has
// no business on an exchange LAN, and hands out records accordingly.
#pragma once

#include "capture/capture_session.h"

namespace ixsentry {

// ff02::1, the IPv6 all-nodes multicast address.
inline constexpr IPv6Address IPv6AllNodes = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};

// Decodes `packetData` with the session's decoder, matches its layers against
// the rule table, puts known-bad records on session.output (waiting while it
// is full) and offers unknown samples to session.unknownPackets.
void classifyFrame(const SharedBytes& packetData, const CaptureInfo& captureInfo, CaptureSession& session);

}  // namespace ixsentry
