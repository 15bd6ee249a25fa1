// The mail addresses members are told at: the export's contact_email lists,
// and a file of the exchange's own (`asn,email` per line) that adds to them
// or overrides them. Addresses are checked before they are kept, as they
// become mail recipients and header text.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "receiver/core/mail_address.h"

namespace ixsentry::receiver {

using MemberContacts = std::map<int64_t, std::vector<std::string>>;

// "asn,email" per line; blank lines and lines starting with "#" are
// skipped, and an optional header line "asn,email". The error names the
// first unusable line.
Result<MemberContacts> parseMemberContacts(std::string_view text);

}  // namespace ixsentry::receiver
