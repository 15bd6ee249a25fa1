// The JSON form of a batch of report records: the wire format that the
// known-bad endpoint parses, fixed to the byte.
#pragma once

#include <string>
#include <vector>

#include "badpackettypes/bad_packet.h"
#include "common/result.h"

namespace ixsentry {

// Writes `batch` (null: absent, written as `null`) as JSON into `out`,
// replacing what it held. Fails, leaving `out` empty, only for a timestamp
// whose year is outside 0..9999 or whose zone offset is 24 hours or more;
// records built by the daemon never fail.
Result<void> marshalBadPackets(const std::vector<BadPacket>* batch, std::string& out);

}  // namespace ixsentry
