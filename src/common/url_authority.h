// The authority of an endpoint or proxy URL ("user:password@host:port", the
// part between "scheme://" and the path), split into the pieces that the log
// redaction and the proxy choice look at.
#pragma once

#include <optional>
#include <string_view>

namespace ixsentry {

// Every piece is a view into the URL it was split from.
struct URLAuthority {
  // Before the last '@' of the authority; absent without an '@'.
  std::optional<std::string_view> userInfo;
  // After that '@': the host, with brackets for an IPv6 address, and the port.
  std::string_view hostAndPort;

  // What follows the first ':' of the user information; absent when there is
  // no user information or no ':' in it. May be empty ("user:@host").
  std::optional<std::string_view> password() const;
  // The host without brackets, user information or port; empty when an
  // opening bracket is never closed.
  std::string_view host() const;
};

// The authority of `url`: what follows "://" up to the first '/', '?' or '#'.
// Absent when `url` has no "://".
std::optional<URLAuthority> splitURLAuthority(std::string_view url);

}  // namespace ixsentry
