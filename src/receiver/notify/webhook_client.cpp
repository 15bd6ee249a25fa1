/*
 * Posts a JSON text to a webhook and makes the short reference by which a hook is known elsewhere.
 * postWebhook sets up one CurlTransfer, runs it under a deadline and a stop flag, and counts a 2xx
 * status as success. Its error texts name the hook by hostOf, so that the URL's path and user part
 * stay out of them.
 */
#include "receiver/notify/webhook_client.h"

#include "common/curl_transfer.h"
#include "common/url_authority.h"
#include "common/url_redaction.h"
#include "receiver/core/body_digest.h"

namespace ixsentry::receiver {

namespace {

// Claims the whole answer as taken: a smaller count would make libcurl end the transfer with a
// write error, and without this function the answer would go to standard output.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// The host of a URL without anything that could be secret.
std::string hostOf(const std::string& url) {
  std::optional<URLAuthority> authority = splitURLAuthority(url);
  return authority ? std::string(authority->host()) : std::string("webhook");
}

}  // namespace

// The digest covers the whole URL, so two hooks on one host get different references, and a
// changed token in the path gives a new one.
std::string webhookReference(const std::string& url) { return hostOf(url) + "#" + bodyDigest(url).substr(0, 16); }

std::string webhookHost(const std::string& reference) { return reference.substr(0, reference.rfind('#')); }

Result<void> postWebhook(const std::string& url, const std::string& json, std::chrono::seconds timeout,
                         std::shared_ptr<const std::atomic<bool>> stop) {
  const std::string name = "webhook " + hostOf(url);
  const auto failure = [&name](std::string_view reason) { return fail(name + ": " + std::string(reason)); };
  CurlTransfer transfer;
  if (!transfer.ready()) return failure("the HTTP client could not be initialised");
  curl_slist* headers = transfer.list({"Content-Type: application/json"});
  if (headers == nullptr) return failure("out of memory");
  transfer.set(CURLOPT_URL, url.c_str());
  transfer.set(CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect could carry the post elsewhere; hooks do not redirect.
  transfer.set(CURLOPT_FOLLOWLOCATION, 0L);
  transfer.set(CURLOPT_HTTPHEADER, headers);
  // libcurl does not copy this text, so `json` has to stay unchanged until perform() returns.
  transfer.set(CURLOPT_POSTFIELDS, json.c_str());
  transfer.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json.size()));
  transfer.set(CURLOPT_WRITEFUNCTION, discard);
  transfer.set(CURLOPT_CONNECTTIMEOUT, 20L);
  transfer.set(CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  transfer.endAt(std::chrono::steady_clock::now() + timeout, std::move(stop));
  if (transfer.setResult() != CURLE_OK) return failure(curl_easy_strerror(transfer.setResult()));
  const CURLcode result = transfer.perform();
  if (result == CURLE_ABORTED_BY_CALLBACK) {
    return failure(transfer.ended() == std::string_view("stopped") ? "stopped with the receiver"
                                                                   : "no answer within the deadline");
  }
  // The error texts of the client may quote the URL, and with it a secret.
  if (result != CURLE_OK) return failure(redactURLIn(curl_easy_strerror(result), url));
  // As redirects are not followed, a 302 arrives here and is a failure like a 404 or a 500.
  const long status = transfer.responseCode();
  if (status < 200 || status > 299) return failure("answered with status " + std::to_string(status));
  return {};
}

}  // namespace ixsentry::receiver
