// Names of IP protocol numbers (IPv4 Protocol, IPv6 Next Header), as the
// decoder prints them in its error texts.
#pragma once

#include <cstdint>

namespace ixsentry {

// The name of a well-known protocol number, or nullptr for any other value,
// which the decoder prints as "UnknownIPProtocol(<decimal value>)".
const char* knownIPProtocolName(uint8_t protocol);

}  // namespace ixsentry
