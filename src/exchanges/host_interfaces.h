// The host's network interfaces and their IP addresses, in the order the
// kernel lists them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "exchanges/ip_address.h"

namespace ixsentry {

// The names of all interfaces, whatever their state (down, loopback and
// virtual ones included). Fails with the platform's error text
// ("netlink socket: Too many open files").
Result<std::vector<std::string>> listHostInterfaces();

// The IPv4 and IPv6 addresses of the interface called `name`, each with its
// prefix length; nullopt when there is no such interface. Fails when the
// interfaces or addresses cannot be read.
Result<std::optional<std::vector<IPPrefix>>> interfaceAddresses(const std::string& name);

}  // namespace ixsentry
