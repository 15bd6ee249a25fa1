#include "common/curl_transfer.h"

#include <mutex>

namespace ixsentry {

bool CurlTransfer::initialise() {
  static std::once_flag once;
  static bool initialised = false;
  std::call_once(once, [] { initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return initialised;
}

CurlTransfer::CurlTransfer() {
  if (!initialise()) return;
  handle_.reset(curl_easy_init());
  if (!handle_) return;
  set(CURLOPT_ERRORBUFFER, errorText_);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_USERAGENT, "ixsentry-receiver");
}

curl_slist* CurlTransfer::list(const std::vector<std::string>& items) {
  std::unique_ptr<curl_slist, ListCleanup> list;
  for (const std::string& item : items) {
    curl_slist* grown = curl_slist_append(list.get(), item.c_str());
    if (grown == nullptr) return nullptr;
    (void)list.release();
    list.reset(grown);
  }
  lists_.push_back(std::move(list));
  return lists_.back().get();
}

int CurlTransfer::progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<CurlTransfer*>(self);
  if (transfer->stop_ && transfer->stop_->load()) {
    transfer->ended_ = "stopped";
    return 1;
  }
  if (std::chrono::steady_clock::now() >= transfer->deadline_) {
    transfer->ended_ = "deadline";
    return 1;
  }
  return 0;
}

void CurlTransfer::endAt(std::chrono::steady_clock::time_point deadline,
                         std::shared_ptr<const std::atomic<bool>> stop) {
  deadline_ = deadline;
  stop_ = std::move(stop);
  set(CURLOPT_XFERINFOFUNCTION, progress);
  set(CURLOPT_XFERINFODATA, this);
  set(CURLOPT_NOPROGRESS, 0L);
}

CURLcode CurlTransfer::perform() {
  errorText_[0] = '\0';
  return curl_easy_perform(handle_.get());
}

std::string CurlTransfer::failure(CURLcode result) const {
  return errorText_[0] != '\0' ? std::string(errorText_) : std::string(curl_easy_strerror(result));
}

long CurlTransfer::responseCode() const {
  long status = 0;
  curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace ixsentry
