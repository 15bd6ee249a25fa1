// A plain-text mail as it goes to the SMTP server. Every header value is
// built here from text that may come from outside (member names from the
// export, labels from daemons): line breaks and other control characters
// are taken out before it is written, so no value can end its header, add
// another, or name another recipient. Recipients are given to the server
// in the envelope from the outbox row alone, never read from the headers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ixsentry::receiver {

struct MailMessage {
  std::vector<std::string> recipients;  // checked addresses
  std::string subject;
  std::string body;  // lines end with "\n"
};

// Header text: control characters (CR and LF among them) become blanks;
// long text is folded (CRLF and a blank) so that no line passes what mail
// servers take; text beyond ASCII, and words too long to fold, are written
// as RFC 2047 encoded words.
std::string headerValue(std::string_view text);

// The message in its wire form (lines end with CRLF): From, To, Subject,
// Date (RFC 5322, UTC), Message-ID, MIME headers for UTF-8 plain text, a
// blank line and the body.
std::string mailText(const MailMessage& message, const std::string& from, int64_t date, const std::string& messageId);

}  // namespace ixsentry::receiver
