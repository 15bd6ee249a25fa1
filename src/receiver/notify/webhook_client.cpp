#include "receiver/notify/webhook_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "common/url_authority.h"
#include "common/url_redaction.h"
#include "receiver/ingest/body_digest.h"

namespace ixsentry::receiver {

namespace {

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

struct EasyHandleCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The host of a URL without anything that could be secret.
std::string hostOf(const std::string& url) {
  std::optional<URLAuthority> authority = splitURLAuthority(url);
  return authority ? std::string(authority->host()) : std::string("webhook");
}

}  // namespace

std::string webhookReference(const std::string& url) { return hostOf(url) + "#" + bodyDigest(url).substr(0, 16); }

std::string webhookHost(const std::string& reference) { return reference.substr(0, reference.rfind('#')); }

Result<void> postWebhook(const std::string& url, const std::string& json, std::chrono::seconds timeout) {
  const std::string name = "webhook " + hostOf(url);
  const auto failure = [&name](std::string_view reason) { return fail(name + ": " + std::string(reason)); };
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  if (!ready) return failure("the HTTP client could not be initialised");
  std::unique_ptr<CURL, EasyHandleCleanup> handle(curl_easy_init());
  if (!handle) return failure("could not create an HTTP request");
  std::unique_ptr<curl_slist, ListCleanup> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* h = handle.get();
  CURLcode set = CURLE_OK;
  const auto option = [&set, h](CURLoption which, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(h, which, value);
  };
  option(CURLOPT_ERRORBUFFER, errorText);
  option(CURLOPT_NOSIGNAL, 1L);
  option(CURLOPT_URL, url.c_str());
  option(CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect could carry the post elsewhere; hooks do not redirect.
  option(CURLOPT_FOLLOWLOCATION, 0L);
  option(CURLOPT_SSL_VERIFYPEER, 1L);
  option(CURLOPT_SSL_VERIFYHOST, 2L);
  option(CURLOPT_USERAGENT, "ixsentry-receiver");
  option(CURLOPT_HTTPHEADER, headers.get());
  option(CURLOPT_POSTFIELDS, json.c_str());
  option(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json.size()));
  option(CURLOPT_WRITEFUNCTION, discard);
  option(CURLOPT_CONNECTTIMEOUT, 20L);
  option(CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  if (set != CURLE_OK) return failure(curl_easy_strerror(set));
  const CURLcode result = curl_easy_perform(h);
  // The error texts of the client may quote the URL, and with it a secret.
  if (result != CURLE_OK) return failure(redactURLIn(curl_easy_strerror(result), url));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return failure("answered with status " + std::to_string(status));
  return {};
}

}  // namespace ixsentry::receiver
