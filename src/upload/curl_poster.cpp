/*
 * Sends one upload body as an HTTP POST over libcurl and turns the outcome into a status code or a
 * redacted error text. post() picks the proxy first, since its error lambda needs it for
 * redaction, then builds the header list, sets the options, performs the transfer and reads the
 * status. The transfer is local to each call; the poster itself holds just the environment lookup
 * and the limits, which post() reads without changing.
 */
#include "upload/curl_poster.h"

#include <string>
#include <vector>

#include "common/curl_transfer.h"
#include "common/url_redaction.h"

namespace ixsentry {

namespace {

constexpr long maxRedirects = 10;
constexpr const char* webProtocols = "http,https";
constexpr const char* userAgent = "ixsentry";

// Reporting every byte as taken keeps curl going: a smaller return value would abort the transfer,
// and with no callback curl would write the response to standard output.
size_t discardResponse(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

bool initHttpClient() { return CurlTransfer::initialise(); }

CurlPoster::CurlPoster() : CurlPoster(processEnvironment()) {}

CurlPoster::CurlPoster(EnvironmentLookup environment, PostLimits limits)
    : environment_(std::move(environment)), limits_(limits) {}

Result<int> CurlPoster::post(const std::string& url, std::string_view contentType, std::span<const uint8_t> body,
                             std::span<const std::string> extraHeaders) {
  ProxySettings proxy = proxyForURL(url, environment_);
  auto transportError = [&](std::string_view reason) {
    // The reason may quote the request URL or the proxy URL, and both can carry a password, so
    // each is redacted in turn.
    std::string text = redactURLIn(reason, url);
    if (!proxy.proxy.empty()) text = redactURLIn(text, proxy.proxy);
    return fail("Post \"" + redactedURL(url) + "\": " + text);
  };

  if (!initHttpClient()) return transportError("the HTTP client could not be initialised");
  CurlTransfer transfer;
  if (!transfer.ready()) return transportError("could not create an HTTP request");

  std::vector<std::string> lines{"Content-Type: " + std::string(contentType),
                                 // An empty value stops curl from adding the header.
                                 std::string("Expect:")};
  lines.insert(lines.end(), extraHeaders.begin(), extraHeaders.end());
  curl_slist* headers = transfer.list(lines);
  if (headers == nullptr) return transportError("out of memory building the request headers");

  // curl takes a null body as "read it from a callback", so an empty batch
  // still needs a valid pointer.
  static const char emptyBody[1] = {};
  const char* bodyData = body.empty() ? emptyBody : reinterpret_cast<const char*>(body.data());

  // The transfer has set the error buffer, no signals and the TLS checks
  // (peer and host name against the system's trusted certificates).
  transfer.set(CURLOPT_URL, url.c_str());
  transfer.set(CURLOPT_PROTOCOLS_STR, webProtocols);
  transfer.set(CURLOPT_REDIR_PROTOCOLS_STR, webProtocols);
  transfer.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  transfer.set(CURLOPT_POST, 1L);
  // curl does not copy these bytes, so the body must stay valid until perform() returns. The
  // explicit size lets it contain zero bytes, which would otherwise end it early.
  transfer.set(CURLOPT_POSTFIELDS, bodyData);
  transfer.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  transfer.set(CURLOPT_HTTPHEADER, headers);
  transfer.set(CURLOPT_USERAGENT, userAgent);
  transfer.set(CURLOPT_FOLLOWLOCATION, 1L);
  transfer.set(CURLOPT_MAXREDIRS, maxRedirects);
  transfer.set(CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_301 | CURL_REDIR_POST_302));
  // Set even when empty: an empty string makes curl connect directly, while leaving the option out
  // would let it read its own proxy variables.
  transfer.set(CURLOPT_PROXY, proxy.proxy.c_str());
  transfer.set(CURLOPT_NOPROXY, proxy.noProxy.c_str());
  transfer.set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits_.connect.count()));
  transfer.set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  transfer.set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits_.stall.count()));
  transfer.set(CURLOPT_TIMEOUT, static_cast<long>(limits_.whole.count()));
  transfer.set(CURLOPT_WRITEFUNCTION, discardResponse);
  if (transfer.setResult() != CURLE_OK) return transportError(curl_easy_strerror(transfer.setResult()));

  const CURLcode result = transfer.perform();
  if (result != CURLE_OK) return transportError(transfer.failure(result));
  // An HTTP error such as 503 is still a completed transfer, so it is returned as a value for the
  // caller to judge.
  const long status = transfer.responseCode();
  if (status == 0) return transportError("no HTTP status in the response");
  return static_cast<int>(status);
}

}  // namespace ixsentry
