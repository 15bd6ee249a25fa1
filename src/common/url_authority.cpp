#include "common/url_authority.h"

namespace ixsentry {

std::optional<std::string_view> URLAuthority::password() const {
  if (!userInfo) return std::nullopt;
  const size_t colon = userInfo->find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return userInfo->substr(colon + 1);
}

std::string_view URLAuthority::host() const {
  if (!hostAndPort.empty() && hostAndPort.front() == '[') {
    const size_t close = hostAndPort.find(']');
    if (close == std::string_view::npos) return {};
    return hostAndPort.substr(1, close - 1);
  }
  return hostAndPort.substr(0, hostAndPort.find(':'));
}

std::optional<URLAuthority> splitURLAuthority(std::string_view url) {
  const size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::nullopt;
  std::string_view authority = url.substr(schemeEnd + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  URLAuthority parts;
  // The user information ends at the last '@': a password may hold '@'.
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    parts.hostAndPort = authority;
  } else {
    parts.userInfo = authority.substr(0, at);
    parts.hostAndPort = authority.substr(at + 1);
  }
  return parts;
}

}  // namespace ixsentry
