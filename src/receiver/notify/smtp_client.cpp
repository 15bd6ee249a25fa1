#include "receiver/notify/smtp_client.h"

#include <algorithm>
#include <cstring>

#include "common/curl_transfer.h"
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

// The conversation as far as it tells why a mail failed: the verb of the
// last command sent (only a verb: what follows may be a login), and the
// server's last refusal with the verb it answered (a goodbye may follow).
struct Conversation {
  std::string verb;
  std::string refusedVerb;
  std::string refusal;
};

int watch(CURL*, curl_infotype type, char* data, size_t size, void* target) {
  auto* talk = static_cast<Conversation*>(target);
  std::string_view line(data, size);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (type == CURLINFO_HEADER_OUT) {
    const std::string_view verb = line.substr(0, line.find_first_of(" :"));
    const bool command = !verb.empty() && verb.size() <= 8 &&
                         std::all_of(verb.begin(), verb.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    talk->verb = command ? std::string(verb) : std::string();
  } else if (type == CURLINFO_HEADER_IN && (line.starts_with('4') || line.starts_with('5'))) {
    talk->refusal.assign(line.substr(0, 300));
    talk->refusedVerb = talk->verb;
  }
  return 0;
}

}  // namespace

bool isSmtpURL(const std::string& url) { return url.starts_with("smtp://") || url.starts_with("smtps://"); }

Result<void> sendMail(const SmtpSettings& settings, const std::vector<std::string>& recipients,
                      const std::string& text) {
  const auto failure = [&settings](std::string_view reason) {
    return fail("mail through " + redactedURL(settings.url) + ": " + redactURLIn(reason, settings.url));
  };
  if (recipients.empty()) return failure("no recipients");
  CurlTransfer transfer;
  if (!transfer.ready()) return failure("the mail client could not be initialised");
  curl_slist* rcpt = transfer.list(recipients);
  if (rcpt == nullptr) return failure("out of memory");
  Upload upload{&text};
  const std::string from = "<" + settings.from + ">";
  transfer.set(CURLOPT_URL, settings.url.c_str());
  if (!settings.password.empty()) transfer.set(CURLOPT_PASSWORD, settings.password.c_str());
  transfer.set(CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // smtp:// takes TLS when the server offers it; smtps:// always has it.
  transfer.set(CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
  transfer.set(CURLOPT_MAIL_FROM, from.c_str());
  transfer.set(CURLOPT_MAIL_RCPT, rcpt);
  transfer.set(CURLOPT_UPLOAD, 1L);
  transfer.set(CURLOPT_READFUNCTION, supply);
  transfer.set(CURLOPT_READDATA, &upload);
  const long seconds = static_cast<long>(settings.timeout.count());
  transfer.set(CURLOPT_CONNECTTIMEOUT, std::min(20L, seconds));
  transfer.set(CURLOPT_TIMEOUT, seconds);
  // libcurl waits for the answer to the message's end, and for the one to
  // the goodbye, up to this rather than the transfer's timeout; the
  // deadline below ends those waits too, this only keeps them short.
  transfer.set(CURLOPT_SERVER_RESPONSE_TIMEOUT, seconds);
  transfer.endAt(std::chrono::steady_clock::now() + settings.timeout, settings.stop);
  Conversation talk;
  transfer.set(CURLOPT_DEBUGFUNCTION, watch);
  transfer.set(CURLOPT_DEBUGDATA, &talk);
  transfer.set(CURLOPT_VERBOSE, 1L);
  if (transfer.setResult() != CURLE_OK) return failure(curl_easy_strerror(transfer.setResult()));
  const CURLcode result = transfer.perform();
  if (result == CURLE_ABORTED_BY_CALLBACK) {
    return failure(transfer.ended() == std::string_view("stopped")
                       ? "stopped with the receiver before the server took the message"
                       : "no answer within " + std::to_string(seconds) + " s");
  }
  if (result == CURLE_OK) return {};
  // Refused for good once the server knows the message (its sender, a
  // recipient, its text): sending it again brings the same answer. A
  // refused login or greeting is the server's or its settings' trouble,
  // worth another try.
  const std::string& verb = talk.refusedVerb;
  if (talk.refusal.starts_with('5') && (verb == "MAIL" || verb == "RCPT" || verb == "DATA")) {
    Error refused{failure("the server refused the message: " + talk.refusal).error()};
    refused.permanent = true;
    return std::unexpected(refused);
  }
  return failure(transfer.failure(result) +
                 (talk.refusal.empty() ? std::string() : "; the server answered: " + talk.refusal));
}

}  // namespace ixsentry::receiver
