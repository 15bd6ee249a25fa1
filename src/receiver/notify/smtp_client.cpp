#include "receiver/notify/smtp_client.h"

#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "common/url_redaction.h"

namespace ixsentry::receiver {

namespace {

struct Upload {
  const std::string* text;
  size_t offset = 0;
};

size_t supply(char* buffer, size_t size, size_t count, void* source) {
  auto* upload = static_cast<Upload*>(source);
  const size_t room = size * count;
  const size_t left = upload->text->size() - upload->offset;
  const size_t bytes = std::min(room, left);
  std::memcpy(buffer, upload->text->data() + upload->offset, bytes);
  upload->offset += bytes;
  return bytes;
}

struct EasyHandleCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

bool isSmtpURL(const std::string& url) { return url.starts_with("smtp://") || url.starts_with("smtps://"); }

Result<void> sendMail(const SmtpSettings& settings, const std::vector<std::string>& recipients,
                      const std::string& text) {
  const auto failure = [&settings](std::string_view reason) {
    return fail("mail through " + redactedURL(settings.url) + ": " + redactURLIn(reason, settings.url));
  };
  if (recipients.empty()) return failure("no recipients");
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  if (!ready) return failure("the mail client could not be initialised");
  std::unique_ptr<CURL, EasyHandleCleanup> handle(curl_easy_init());
  if (!handle) return failure("could not create a mail transfer");
  std::unique_ptr<curl_slist, ListCleanup> rcpt;
  for (const std::string& recipient : recipients) {
    curl_slist* grown = curl_slist_append(rcpt.get(), recipient.c_str());
    if (grown == nullptr) return failure("out of memory");
    (void)rcpt.release();
    rcpt.reset(grown);
  }
  Upload upload{&text};
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* h = handle.get();
  CURLcode set = CURLE_OK;
  const auto option = [&set, h](CURLoption which, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(h, which, value);
  };
  const std::string from = "<" + settings.from + ">";
  option(CURLOPT_ERRORBUFFER, errorText);
  option(CURLOPT_NOSIGNAL, 1L);
  option(CURLOPT_URL, settings.url.c_str());
  option(CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // smtp:// takes TLS when the server offers it; smtps:// always has it.
  option(CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
  option(CURLOPT_SSL_VERIFYPEER, 1L);
  option(CURLOPT_SSL_VERIFYHOST, 2L);
  option(CURLOPT_MAIL_FROM, from.c_str());
  option(CURLOPT_MAIL_RCPT, rcpt.get());
  option(CURLOPT_UPLOAD, 1L);
  option(CURLOPT_READFUNCTION, supply);
  option(CURLOPT_READDATA, &upload);
  option(CURLOPT_CONNECTTIMEOUT, 20L);
  option(CURLOPT_TIMEOUT, static_cast<long>(settings.timeout.count()));
  if (set != CURLE_OK) return failure(curl_easy_strerror(set));
  const CURLcode result = curl_easy_perform(h);
  if (result != CURLE_OK) return failure(errorText[0] != '\0' ? errorText : curl_easy_strerror(result));
  return {};
}

}  // namespace ixsentry::receiver
