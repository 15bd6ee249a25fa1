/*
 * Reads a MAC's prefix and locally-administered bit from its text, and looks up its member, giving
 * none without an export.
 */
#include "receiver/web/display_text.h"

namespace ixsentry::receiver {

std::string vendorPrefix(const std::string& mac) { return mac.substr(0, 8); }

bool locallyAdministered(const std::string& mac) {
  if (mac.size() < 2) return false;
  const int firstOctet = std::stoi(mac.substr(0, 2), nullptr, 16);
  // 0x0a has the bit, 0x04 does not.
  return (firstOctet & 0x02) != 0;
}

std::optional<MemberInfo> memberOf(const MemberLookup* members, int64_t exchangeId, const std::string& mac) {
  return members ? members->byMAC(exchangeId, mac) : std::nullopt;
}

}  // namespace ixsentry::receiver
