// Sends one mail through the exchange's SMTP server with libcurl:
// smtp:// upgrades to TLS when the server offers STARTTLS, smtps:// speaks
// TLS from the start; a user and password in the URL log in. The URL is
// never shown with its password.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/result.h"

namespace ixsentry::receiver {

struct SmtpSettings {
  std::string url;  // smtp://[user:password@]host[:port] or smtps://...
  std::string from;
  std::chrono::seconds timeout{60};
  // The user's password when it is not in the URL (or in place of it there).
  std::string password;
};

bool isSmtpURL(const std::string& url);

// `text`: the whole message (mailText). Succeeds only once the server
// accepted the message for every recipient.
Result<void> sendMail(const SmtpSettings& settings, const std::vector<std::string>& recipients,
                      const std::string& text);

}  // namespace ixsentry::receiver
