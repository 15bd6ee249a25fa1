#include "upload/proxy_settings.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <initializer_list>

namespace ixsentry {

namespace {

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string firstNonEmpty(const EnvironmentLookup& environment,
                          std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::optional<std::string> value = environment(name);
    if (value && !value->empty()) return *value;
  }
  return {};
}

// The host of `url` without brackets, user information or port.
std::string hostOf(std::string_view url) {
  size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return {};
  std::string_view authority = url.substr(schemeEnd + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    return std::string(authority.substr(1, close - 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

bool isLoopbackHost(const std::string& host) {
  std::string lower = lowerCase(host);
  if (lower == "localhost" || lower == "localhost.") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, lower.c_str(), &v4) == 1) {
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
  if (!settings.proxy.empty() && isLoopbackHost(hostOf(url))) settings.proxy.clear();
  return settings;
}

}  // namespace ixsentry
