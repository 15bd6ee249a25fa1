#include "receiver/members/export_download.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "common/url_redaction.h"

namespace ixsentry::receiver {

namespace {

constexpr const char* webProtocols = "http,https";

struct Download {
  std::string body;
  size_t largest = 0;
  bool tooLarge = false;
};

size_t keep(char* data, size_t size, size_t count, void* target) {
  auto* download = static_cast<Download*>(target);
  const size_t bytes = size * count;
  if (download->body.size() + bytes > download->largest) {
    download->tooLarge = true;
    return 0;  // ends the transfer
  }
  download->body.append(data, bytes);
  return bytes;
}

struct EasyHandleCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

}  // namespace

bool isExportURL(const std::string& location) {
  return location.starts_with("https://") || location.starts_with("http://");
}

Result<std::string> downloadExport(const std::string& url, size_t largest, std::chrono::seconds timeout) {
  const auto failure = [&url](std::string_view reason) {
    return fail("GET " + redactedURL(url) + ": " + redactURLIn(reason, url));
  };
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  if (!ready) return failure("the HTTP client could not be initialised");
  std::unique_ptr<CURL, EasyHandleCleanup> handle(curl_easy_init());
  if (!handle) return failure("could not create an HTTP request");
  Download download;
  download.largest = largest;
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* h = handle.get();
  CURLcode set = CURLE_OK;
  const auto option = [&set, h](CURLoption which, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(h, which, value);
  };
  option(CURLOPT_ERRORBUFFER, errorText);
  option(CURLOPT_NOSIGNAL, 1L);
  option(CURLOPT_URL, url.c_str());
  option(CURLOPT_PROTOCOLS_STR, webProtocols);
  option(CURLOPT_REDIR_PROTOCOLS_STR, webProtocols);
  option(CURLOPT_FOLLOWLOCATION, 1L);
  option(CURLOPT_MAXREDIRS, 10L);
  option(CURLOPT_SSL_VERIFYPEER, 1L);
  option(CURLOPT_SSL_VERIFYHOST, 2L);
  option(CURLOPT_USERAGENT, "ixsentry-receiver");
  // Exports are large JSON documents that compress well.
  option(CURLOPT_ACCEPT_ENCODING, "");
  option(CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  option(CURLOPT_WRITEFUNCTION, keep);
  option(CURLOPT_WRITEDATA, &download);
  if (set != CURLE_OK) return failure(curl_easy_strerror(set));
  const CURLcode result = curl_easy_perform(h);
  if (download.tooLarge) return failure("the export is larger than " + std::to_string(largest) + " bytes");
  if (result != CURLE_OK) return failure(errorText[0] != '\0' ? errorText : curl_easy_strerror(result));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return failure("answered with status " + std::to_string(status));
  return std::move(download.body);
}

}  // namespace ixsentry::receiver
