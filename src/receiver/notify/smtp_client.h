// Sends one mail through the exchange's SMTP server with libcurl:
// smtp:// upgrades to TLS when the server offers STARTTLS, smtps:// speaks
// TLS from the start; a user and password in the URL log in. The URL is
// never shown with its password.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace ixsentry::receiver {

struct SmtpSettings {
  std::string url;  // smtp://[user:password@]host[:port] or smtps://...
  std::string from;
  // The whole exchange, from connecting to the server's goodbye.
  std::chrono::seconds timeout{60};
  // Set when the receiver stops: a mail under way ends at once (within about
  // a second) and stays queued.
  std::shared_ptr<const std::atomic<bool>> stop;
  // The user's password when it is not in the URL (or in place of it there).
  std::string password;
};

bool isSmtpURL(const std::string& url);

// `text`: the whole message (mailText). Succeeds only once the server
// accepted the message for every recipient. A failure quotes the server's
// last reply; it is permanent when the server refused the message itself
// (a 5xx answer to its sender, a recipient or its text).
Result<void> sendMail(const SmtpSettings& settings, const std::vector<std::string>& recipients,
                      const std::string& text);

}  // namespace ixsentry::receiver
