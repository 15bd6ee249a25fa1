// How stored values are shown, alike in the JSON API and on the pages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "receiver/members/member_directory.h"

namespace ixsentry::receiver {

// "aa:bb:cc" of "aa:bb:cc:dd:ee:ff": the vendor's OUI.
std::string vendorPrefix(const std::string& mac);
// Whether the MAC's locally-administered bit is set (no vendor behind it).
bool locallyAdministered(const std::string& mac);

// "2021-03-01T12:00:05.00012Z", in UTC with the fraction's trailing zeros
// trimmed; nullopt for a time RFC 3339 cannot write (a year past 9999).
std::optional<std::string> rfc3339Text(int64_t unixSeconds, uint32_t nanoseconds = 0);

// The member the export gives this MAC on this exchange; `members` may be
// null (no export loaded).
std::optional<MemberInfo> memberOf(const MemberDirectory* members, int64_t exchangeId, const std::string& mac);

}  // namespace ixsentry::receiver
