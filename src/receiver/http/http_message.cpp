/*
 * Looks up request parameters and headers and keeps the response's headers, matching header names
 * without regard to case but parameter names exactly.
 */
#include "receiver/http/http_message.h"

#include <strings.h>

namespace ixsentry::receiver {

bool HeaderNameLess::operator()(const std::string& a, const std::string& b) const {
  // Names differing only in case are equivalent keys, so finding or counting "Content-Length" also
  // matches "content-length".
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::string HttpRequest::paramValue(const std::string& name) const {
  auto found = params.find(name);
  return found == params.end() ? std::string() : found->second;
}

std::string HttpRequest::headerValue(const std::string& name) const {
  auto found = headers.find(name);
  return found == headers.end() ? std::string() : found->second;
}

void HttpResponse::setHeader(const std::string& name, const std::string& value) {
  for (auto& [existing, old] : headers) {
    if (strcasecmp(existing.c_str(), name.c_str()) == 0) {
      // Only the value changes: the header keeps its place and the spelling it was first set with.
      old = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

std::string HttpResponse::headerValue(const std::string& name) const {
  for (const auto& [existing, value] : headers) {
    if (strcasecmp(existing.c_str(), name.c_str()) == 0) return value;
  }
  return {};
}

}  // namespace ixsentry::receiver
