// How stored values are shown, alike in the JSON API and on the pages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "receiver/core/member_lookup.h"
#include "receiver/core/text.h"

namespace ixsentry::receiver {

// "aa:bb:cc" of "aa:bb:cc:dd:ee:ff": the vendor's OUI.
std::string vendorPrefix(const std::string& mac);
// Whether the MAC's locally-administered bit is set (no vendor behind it).
bool locallyAdministered(const std::string& mac);

// The member the export gives this MAC on this exchange; `members` may be
// null (no export loaded).
std::optional<MemberInfo> memberOf(const MemberLookup* members, int64_t exchangeId, const std::string& mac);

}  // namespace ixsentry::receiver
