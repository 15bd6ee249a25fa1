// The embedded table of Internet exchange LAN prefixes (a PeeringDB export),
// its lookup and the auto-detection of exchange interfaces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "exchanges/ip_address.h"

namespace ixsentry {

// Returned by isIXPRange when no prefix holds the address.
inline constexpr int64_t noExchangeLAN = 1;

// The embedded CSV bytes.
std::string_view autoDetectFile();

// The parsed table, header record included, built once at process start.
// Empty when the embedded file is malformed anywhere.
const std::vector<std::vector<std::string>>& ixpCSVranges();

// Reads CSV text in the RFC 4180 form the table uses. Any error anywhere
// gives an empty table.
std::vector<std::vector<std::string>> parsePrefixTableCSV(std::string_view csv);

// The exchange LAN id of the first row (in file order) whose prefix holds
// `i`, or noExchangeLAN. A matching row whose ninth field is not an integer
// gives 0.
int64_t isIXPRange(const IPAddress& i);
int64_t isIXPRangeIn(const std::vector<std::vector<std::string>>& table, const IPAddress& i);

// Every prefix (IPv4 and IPv6) the embedded table lists for exchange LAN
// `exchangeId`, in file order; empty for noExchangeLAN and unknown ids.
std::vector<IPPrefix> exchangeLANPrefixes(int64_t exchangeId);

// The exchange LAN of an interface with these address texts ("addr/len"), as
// a capture session tags its records and the receiver reads them back: the
// last address that lies in an exchange prefix decides; 0 when none does.
// Texts that do not parse are skipped.
int64_t exchangeOfAddresses(const std::vector<std::string>& addresses);

// Comma-joined names of the host's interfaces that hold at least one address
// inside an exchange prefix; "" when none does or the interfaces cannot be
// listed (which is logged).
std::string autoDetectIXPInterfaces();

}  // namespace ixsentry
