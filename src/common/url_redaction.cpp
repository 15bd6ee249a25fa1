#include "common/url_redaction.h"

namespace ixsentry {

std::string redactedURL(std::string_view url) {
  size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::string(url);
  size_t authorityStart = schemeEnd + 3;
  size_t authorityEnd = url.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string_view::npos) authorityEnd = url.size();
  std::string_view authority = url.substr(authorityStart, authorityEnd - authorityStart);
  // The user information ends at the last '@' of the authority; a password
  // follows the first ':' inside it.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authorityStart + colon + 1));
  out += "xxxxx";
  out += url.substr(authorityStart + at);
  return out;
}

std::string redactURLIn(std::string_view text, std::string_view url) {
  std::string redacted = redactedURL(url);
  if (url.empty() || redacted == url) return std::string(text);
  std::string out;
  size_t from = 0;
  for (size_t hit = text.find(url); hit != std::string_view::npos; hit = text.find(url, from)) {
    out += text.substr(from, hit - from);
    out += redacted;
    from = hit + url.size();
  }
  out += text.substr(from);
  return out;
}

}  // namespace ixsentry
