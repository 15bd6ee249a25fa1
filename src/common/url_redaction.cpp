#include "common/url_redaction.h"

#include "common/url_authority.h"

namespace ixsentry {

std::string redactedURL(std::string_view url) {
  const std::optional<URLAuthority> authority = splitURLAuthority(url);
  const std::optional<std::string_view> password = authority ? authority->password() : std::nullopt;
  if (!password) return std::string(url);
  const size_t start = static_cast<size_t>(password->data() - url.data());
  std::string out(url.substr(0, start));
  out += "xxxxx";
  out += url.substr(start + password->size());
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
