/*
 * Chooses the proxy and bypass list for one URL through an environment lookup passed in as a
 * function. proxyForURL() takes the scheme from the URL, asks firstNonEmpty() for the matching
 * variables, and drops the proxy again when the host is this machine. A URL without "://", or with
 * another scheme, gets no proxy but still the bypass list.
 */
#include "upload/proxy_settings.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <initializer_list>

#include "common/url_authority.h"

namespace ixsentry {

namespace {

std::string lowerCase(std::string_view text) {
  std::string out(text);
  // tolower() is undefined for negative values other than EOF, and a plain char above 0x7f can be
  // negative, hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string firstNonEmpty(const EnvironmentLookup& environment, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::optional<std::string> value = environment(name);
    if (value && !value->empty()) return *value;
  }
  return {};
}

bool isLoopbackHost(std::string_view host) {
  std::string lower = lowerCase(host);
  if (lower == "localhost" || lower == "localhost.") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, lower.c_str(), &v4) == 1) {
    // The first octet decides: 0x7f000001 in host order shifted right by 24 leaves 127, so the
    // whole 127 block counts.
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, lower.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

}  // namespace

EnvironmentLookup processEnvironment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

ProxySettings proxyForURL(std::string_view url, const EnvironmentLookup& environment) {
  ProxySettings settings;
  settings.noProxy = firstNonEmpty(environment, {"no_proxy", "NO_PROXY"});
  size_t schemeEnd = url.find("://");
  std::string scheme = schemeEnd == std::string_view::npos ? "" : lowerCase(url.substr(0, schemeEnd));
  if (scheme == "http") {
    settings.proxy = firstNonEmpty(environment, {"http_proxy", "HTTP_PROXY"});
  } else if (scheme == "https") {
    settings.proxy = firstNonEmpty(environment, {"https_proxy", "HTTPS_PROXY"});
  }
  const std::optional<URLAuthority> authority = splitURLAuthority(url);
  if (!settings.proxy.empty() && authority && isLoopbackHost(authority->host())) settings.proxy.clear();
  return settings;
}

}  // namespace ixsentry
