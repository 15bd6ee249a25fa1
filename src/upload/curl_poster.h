// The HTTP client of the uploads, on libcurl.
#pragma once

#include <chrono>

#include "upload/http_poster.h"
#include "upload/proxy_settings.h"

namespace ixsentry {

// Prepares libcurl for use from many threads. Called once at start, before
// any thread exists; later calls do nothing. False when libcurl could not be
// set up (every upload would then fail with a transport error).
bool initHttpClient();

// How long one attempt may take to connect, and to make no progress.
struct PostLimits {
  std::chrono::seconds connect{30};  // TCP and TLS set-up together
  std::chrono::seconds stall{60};    // no byte moving in either direction
  std::chrono::seconds whole{180};   // the whole attempt, however it trickles
};

// Posts with a fresh connection per call and shares nothing between calls,
// so any number of upload tasks may post at once.
//
// What a request does:
// - the body goes whole with Content-Length, never chunked and never behind
//   "Expect: 100-continue" (curl would add it for bodies over 1 MiB);
// - redirects are followed, at most 10 in a row, to http and https URLs
//   only; a 307/308 and also a 301/302 repeat the POST with the same body,
//   because the endpoint behind the redirect must still get the batch; a 303
//   ("see other") means the POST was taken, so it is followed with a GET;
// - the proxy comes from the environment (see proxy_settings.h);
// - https endpoints are verified against the system's trusted certificates;
// - connecting (TCP and TLS) gives up after 30 seconds, and an attempt on
//   which no byte moves for 60 seconds fails like a broken connection, so a
//   stalled endpoint cannot hold an upload task for ever; and an attempt
//   ends after 3 minutes in all, so that one which trickles a byte now and
//   then cannot either;
// - the response body is drained and dropped; only the status code is used.
//
// Transport error texts read `Post "<url>": <reason>`, with any password in
// the URL replaced, because they go to the log.
class CurlPoster final : public HttpPoster {
 public:
  CurlPoster();  // proxies from the process environment, the limits above
  explicit CurlPoster(EnvironmentLookup environment, PostLimits limits = {});

  Result<int> post(const std::string& url, std::string_view contentType, std::span<const uint8_t> body,
                   std::span<const std::string> headers) override;

 private:
  EnvironmentLookup environment_;
  PostLimits limits_;
};

}  // namespace ixsentry
