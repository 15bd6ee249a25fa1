#include "upload/curl_poster.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <vector>

#include "common/url_redaction.h"

namespace ixsentry {

namespace {

constexpr long maxRedirects = 10;
constexpr const char* webProtocols = "http,https";
constexpr const char* userAgent = "ixsentry";

size_t discardResponse(char*, size_t size, size_t count, void*) { return size * count; }

struct EasyHandleCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Applies options in order and remembers the first one libcurl refused, so a
// request is never sent half-configured.
class OptionSetter {
 public:
  explicit OptionSetter(CURL* handle) : handle_(handle) {}

  template <typename Value>
  OptionSetter& set(CURLoption option, Value value) {
    if (result_ == CURLE_OK) result_ = curl_easy_setopt(handle_, option, value);
    return *this;
  }
  CURLcode result() const { return result_; }

 private:
  CURL* handle_;
  CURLcode result_ = CURLE_OK;
};

}  // namespace

bool initHttpClient() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

CurlPoster::CurlPoster() : CurlPoster(processEnvironment()) {}

CurlPoster::CurlPoster(EnvironmentLookup environment, PostLimits limits)
    : environment_(std::move(environment)), limits_(limits) {}

Result<int> CurlPoster::post(const std::string& url, std::string_view contentType, std::span<const uint8_t> body,
                             std::span<const std::string> extraHeaders) {
  ProxySettings proxy = proxyForURL(url, environment_);
  auto transportError = [&](std::string_view reason) {
    std::string text = redactURLIn(reason, url);
    if (!proxy.proxy.empty()) text = redactURLIn(text, proxy.proxy);
    return fail("Post \"" + redactedURL(url) + "\": " + text);
  };

  if (!initHttpClient()) return transportError("the HTTP client could not be initialised");
  std::unique_ptr<CURL, EasyHandleCleanup> handle(curl_easy_init());
  if (!handle) return transportError("could not create an HTTP request");

  std::unique_ptr<curl_slist, HeaderListCleanup> headers;
  std::vector<std::string> lines{"Content-Type: " + std::string(contentType),
                                 // An empty value stops curl from adding the header.
                                 std::string("Expect:")};
  lines.insert(lines.end(), extraHeaders.begin(), extraHeaders.end());
  for (const std::string& header : lines) {
    curl_slist* extended = curl_slist_append(headers.get(), header.c_str());
    if (extended == nullptr) return transportError("out of memory building the request headers");
    headers.release();
    headers.reset(extended);
  }

  // curl takes a null body as "read it from a callback", so an empty batch
  // still needs a valid pointer.
  static const char emptyBody[1] = {};
  const char* bodyData = body.empty() ? emptyBody : reinterpret_cast<const char*>(body.data());

  char errorText[CURL_ERROR_SIZE] = {};
  OptionSetter options(handle.get());
  options.set(CURLOPT_ERRORBUFFER, errorText)
      .set(CURLOPT_NOSIGNAL, 1L)
      .set(CURLOPT_URL, url.c_str())
      .set(CURLOPT_PROTOCOLS_STR, webProtocols)
      .set(CURLOPT_REDIR_PROTOCOLS_STR, webProtocols)
      .set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1))
      .set(CURLOPT_POST, 1L)
      .set(CURLOPT_POSTFIELDS, bodyData)
      .set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()))
      .set(CURLOPT_HTTPHEADER, headers.get())
      .set(CURLOPT_USERAGENT, userAgent)
      .set(CURLOPT_FOLLOWLOCATION, 1L)
      .set(CURLOPT_MAXREDIRS, maxRedirects)
      .set(CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_301 | CURL_REDIR_POST_302))
      .set(CURLOPT_PROXY, proxy.proxy.c_str())
      .set(CURLOPT_NOPROXY, proxy.noProxy.c_str())
      .set(CURLOPT_SSL_VERIFYPEER, 1L)
      .set(CURLOPT_SSL_VERIFYHOST, 2L)
      .set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits_.connect.count()))
      .set(CURLOPT_LOW_SPEED_LIMIT, 1L)
      .set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits_.stall.count()))
      .set(CURLOPT_TIMEOUT, static_cast<long>(limits_.whole.count()))
      .set(CURLOPT_WRITEFUNCTION, discardResponse);
  if (options.result() != CURLE_OK) return transportError(curl_easy_strerror(options.result()));

  CURLcode result = curl_easy_perform(handle.get());
  if (result != CURLE_OK) {
    return transportError(errorText[0] != '\0' ? errorText : curl_easy_strerror(result));
  }
  long status = 0;
  if (curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status == 0) {
    return transportError("no HTTP status in the response");
  }
  return static_cast<int>(status);
}

}  // namespace ixsentry
