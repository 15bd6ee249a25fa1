// The host's network interfaces and their IP addresses, in the order the
// kernel lists them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "exchanges/ip_address.h"

namespace ixsentry {

// The names of all interfaces, whatever their state (down, loopback and
// virtual ones included). On failure returns nullopt and sets `error` to the
// platform's error text.
std::optional<std::vector<std::string>> listHostInterfaces(std::string& error);

// The IPv4 and IPv6 addresses of the interface called `name`, each with its
// prefix length. nullopt when there is no such interface or its addresses
// cannot be read.
std::optional<std::vector<IPPrefix>> interfaceAddresses(const std::string& name);

}  // namespace ixsentry
