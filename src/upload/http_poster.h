// The one HTTP operation the uploads need: POST a body with a content type
// and learn the status code. Behind an interface so that the retry loop can
// be driven by a scripted poster in tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace ixsentry {

class HttpPoster {
 public:
  virtual ~HttpPoster() = default;
  // Sends `body` whole to `url`, with `headers` ("Name: value") besides the
  // content type, and gives the status code of the last response of the
  // redirect chain, whatever it is. Fails with a transport error when the
  // request got no usable response at all. Never throws.
  virtual Result<int> post(const std::string& url, std::string_view contentType, std::span<const uint8_t> body,
                           std::span<const std::string> headers) = 0;
};

}  // namespace ixsentry
