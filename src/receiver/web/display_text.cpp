#include "receiver/web/display_text.h"

#include "wire/rfc3339_time.h"

namespace ixsentry::receiver {

std::string vendorPrefix(const std::string& mac) { return mac.substr(0, 8); }

bool locallyAdministered(const std::string& mac) {
  if (mac.size() < 2) return false;
  const int firstOctet = std::stoi(mac.substr(0, 2), nullptr, 16);
  return (firstOctet & 0x02) != 0;
}

std::optional<std::string> rfc3339Text(int64_t unixSeconds, uint32_t nanoseconds) {
  std::string quoted;
  if (!appendRFC3339Time(quoted, CaptureTime{unixSeconds, nanoseconds, 0})) return std::nullopt;
  return quoted.substr(1, quoted.size() - 2);
}

std::optional<MemberInfo> memberOf(const MemberDirectory* members, int64_t exchangeId, const std::string& mac) {
  return members ? members->byMAC(exchangeId, mac) : std::nullopt;
}

}  // namespace ixsentry::receiver
