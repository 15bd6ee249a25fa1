/*
 * Fetches a URL into memory through libcurl, with bounds on size, time, redirects and protocols.
 * downloadExport sets up the transfer, libcurl passes the body piece by piece to keep, and the
 * Download they share tells afterwards whether the size limit ended it.
 */
#include "receiver/members/export_download.h"

#include "common/curl_transfer.h"
#include "common/url_redaction.h"

namespace ixsentry::receiver {

namespace {

constexpr const char* webProtocols = "http,https";

struct Download {
  std::string body;
  size_t largest = 0;
  bool tooLarge = false;
};

// libcurl's write callback. With `largest` 100 and 90 bytes held, a piece of 10 is kept and one of
// 11 is refused. Pieces arrive already decompressed, so the limit counts the bytes held in memory.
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

}  // namespace

bool isExportURL(const std::string& location) {
  return location.starts_with("https://") || location.starts_with("http://");
}

Result<std::string> downloadExport(const std::string& url, size_t largest, std::chrono::seconds timeout) {
  const auto failure = [&url](std::string_view reason) {
    return fail("GET " + redactedURL(url) + ": " + redactURLIn(reason, url));
  };
  CurlTransfer transfer;
  if (!transfer.ready()) return failure("the HTTP client could not be initialised");
  Download download;
  download.largest = largest;
  transfer.set(CURLOPT_URL, url.c_str());
  transfer.set(CURLOPT_PROTOCOLS_STR, webProtocols);
  transfer.set(CURLOPT_REDIR_PROTOCOLS_STR, webProtocols);
  transfer.set(CURLOPT_FOLLOWLOCATION, 1L);
  transfer.set(CURLOPT_MAXREDIRS, 10L);
  // Exports are large JSON documents that compress well.
  transfer.set(CURLOPT_ACCEPT_ENCODING, "");
  // Bounds the whole transfer, not just the connecting.
  transfer.set(CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  transfer.set(CURLOPT_WRITEFUNCTION, keep);
  transfer.set(CURLOPT_WRITEDATA, &download);
  if (transfer.setResult() != CURLE_OK) return failure(curl_easy_strerror(transfer.setResult()));
  const CURLcode result = transfer.perform();
  // Tested before the result, because the zero returned by keep shows up there only as a general
  // write error.
  if (download.tooLarge) return failure("the export is larger than " + std::to_string(largest) + " bytes");
  if (result != CURLE_OK) return failure(transfer.failure(result));
  const long status = transfer.responseCode();
  if (status != 200) return failure("answered with status " + std::to_string(status));
  return std::move(download.body);
}

}  // namespace ixsentry::receiver
