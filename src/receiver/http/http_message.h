// A request as the receiver's handlers read it and the answer they fill in,
// apart from the HTTP server that carries them, so that the handlers know
// nothing of how connections are read and written.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ixsentry::receiver {

// Header names compare without regard to case, as HTTP has them.
struct HeaderNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // without the query
  // The query's parameters, decoded; a name may come more than once.
  std::multimap<std::string, std::string> params;
  std::multimap<std::string, std::string, HeaderNameLess> headers;
  // The peer's address as text ("192.0.2.1", "2001:db8::1",
  // "fe80::1%eth0").
  std::string remoteAddress;
  std::string body;

  bool hasParam(const std::string& name) const { return params.contains(name); }
  // The first value of `name`, or "" without one.
  std::string paramValue(const std::string& name) const;
  bool hasHeader(const std::string& name) const { return headers.contains(name); }
  // The first value of `name`, or "" without one.
  std::string headerValue(const std::string& name) const;
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::string contentType;
  // Extra headers, in the order they were set; setting one again replaces it.
  std::vector<std::pair<std::string, std::string>> headers;

  void setContent(std::string content, std::string type) {
    body = std::move(content);
    contentType = std::move(type);
  }
  void setHeader(const std::string& name, const std::string& value);
  // The value of header `name`, or "" when it was not set.
  std::string headerValue(const std::string& name) const;
};

}  // namespace ixsentry::receiver
