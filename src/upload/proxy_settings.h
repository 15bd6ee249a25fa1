// Which proxy one upload goes through, from the usual environment variables.
// libcurl reads only some of them by itself (it ignores HTTP_PROXY in upper
// case on purpose), so the choice is made here and handed to every request,
// which keeps the behaviour the same whichever form the operator exported.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ixsentry {

// Reads one environment variable; nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
EnvironmentLookup processEnvironment();

struct ProxySettings {
  std::string proxy;    // proxy URL for this request; empty: connect directly
  std::string noProxy;  // hosts that bypass the proxy (NO_PROXY syntax), handed to the client
};

// The proxy for a request to `url`: http_proxy / HTTP_PROXY for http URLs,
// https_proxy / HTTPS_PROXY for https URLs, no_proxy / NO_PROXY as the bypass
// list. The lower-case form wins when both are set; an empty value counts as
// unset. Requests to localhost or a loopback address never use a proxy: a
// proxy on another host would deliver them to its own loopback.
ProxySettings proxyForURL(std::string_view url, const EnvironmentLookup& environment);

}  // namespace ixsentry
