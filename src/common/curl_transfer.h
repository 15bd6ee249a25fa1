// One libcurl transfer as the programs' clients make them (the daemon's and
// the quarantine tool's uploads; the receiver's member export download,
// mails and webhook posts): libcurl set up once per process,
// the easy handle and the lists it reads freed with the transfer, options
// set in a row with the first failure kept, and libcurl's own error text.
// Every transfer verifies TLS peers, never raises signals and names itself.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace ixsentry {

class CurlTransfer {
 public:
  CurlTransfer();
  CurlTransfer(const CurlTransfer&) = delete;

  // Sets libcurl up for the process, once; later calls give the first
  // call's outcome. A program with threads calls it before starting them.
  static bool initialise();
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // Whether libcurl is set up and the handle made; nothing else works
  // without.
  bool ready() const { return handle_ != nullptr; }
  CURL* handle() const { return handle_.get(); }

  // Sets an option unless an earlier one failed.
  template <typename Value>
  void set(CURLoption option, Value value) {
    if (setResult_ == CURLE_OK) setResult_ = curl_easy_setopt(handle_.get(), option, value);
  }
  // CURLE_OK, or the first option that failed.
  CURLcode setResult() const { return setResult_; }

  // A list (headers, recipients) that lives as long as the transfer; null
  // when out of memory.
  curl_slist* list(const std::vector<std::string>& items);

  // Ends the transfer, whatever step it is at (the goodbye of a mail
  // server included), at `deadline` or as soon as `stop` is set (if
  // given): libcurl's own timeouts leave some waits for an answer to its
  // two-minute default. Checked about once a second.
  void endAt(std::chrono::steady_clock::time_point deadline, std::shared_ptr<const std::atomic<bool>> stop);
  // Why a transfer ended by endAt ended: "stopped", "deadline", or "".
  const char* ended() const { return ended_; }

  // Runs the transfer.
  CURLcode perform();
  // Why `result` failed: libcurl's detailed text, or its general one.
  std::string failure(CURLcode result) const;
  long responseCode() const;

 private:
  struct HandleCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  };
  struct ListCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };
  static int progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  // Declared before the handle: its cleanup may still ask progress().
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::shared_ptr<const std::atomic<bool>> stop_;
  const char* ended_ = "";
  std::unique_ptr<CURL, HandleCleanup> handle_;
  std::vector<std::unique_ptr<curl_slist, ListCleanup>> lists_;
  char errorText_[CURL_ERROR_SIZE] = {};
  CURLcode setResult_ = CURLE_OK;
};

}  // namespace ixsentry
