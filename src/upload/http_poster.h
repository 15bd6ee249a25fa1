// The one HTTP operation the uploads need: POST a body with a content type
// and learn the status code. Behind an interface so that the retry loop can
// be driven by a scripted poster in tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ixsentry {

// The outcome of one POST: either a status code from the last response of
// the redirect chain, or a transport error (no usable response at all).
struct PostOutcome {
  int statusCode = 0;          // meaningful only when transportError is empty
  std::string transportError;  // non-empty: the request failed without a response

  bool failedInTransport() const { return !transportError.empty(); }
};

class HttpPoster {
 public:
  virtual ~HttpPoster() = default;
  // Sends `body` whole to `url`. Never throws; every failure is an outcome.
  virtual PostOutcome post(const std::string& url, std::string_view contentType,
                           std::span<const uint8_t> body) = 0;
};

}  // namespace ixsentry
