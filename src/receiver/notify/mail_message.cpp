#include "receiver/notify/mail_message.h"

#include <ctime>

namespace ixsentry::receiver {

namespace {

std::string base64(std::string_view bytes) {
  static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t n =
        (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
    out += {digits[n >> 18], digits[(n >> 12) & 63], digits[(n >> 6) & 63], digits[n & 63]};
  }
  if (i + 1 == bytes.size()) {
    const uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
    out += {digits[n >> 18], digits[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
    out += {digits[n >> 18], digits[(n >> 12) & 63], digits[(n >> 6) & 63], '='};
  }
  return out;
}

std::string dateText(int64_t unixSeconds) {
  const time_t seconds = static_cast<time_t>(unixSeconds);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  // Fixed English names: the header is not for the locale.
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d +0000", days[utc.tm_wday % 7], utc.tm_mday,
                months[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

// The body with every line ending, bare or not, as CRLF.
std::string wireLines(std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / 40);
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '\r') {
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
      out += "\r\n";
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  if (!out.ends_with("\r\n")) out += "\r\n";
  return out;
}

}  // namespace

std::string headerValue(std::string_view text) {
  std::string clean;
  bool ascii = true;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      clean += ' ';
    } else {
      if (u >= 0x80) ascii = false;
      clean += c;
    }
  }
  if (ascii) return clean;
  // An encoded word holds no blank, so a long one is split into words of at
  // most 45 bytes (60 characters in base64), each on a line of its own;
  // splitting between bytes of one character would break it, so the split
  // falls on a character's first byte.
  std::string out;
  size_t from = 0;
  while (from < clean.size()) {
    size_t to = std::min(from + 45, clean.size());
    while (to < clean.size() && to > from + 1 && (static_cast<unsigned char>(clean[to]) & 0xc0) == 0x80) --to;
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + base64(std::string_view(clean).substr(from, to - from)) + "?=";
    from = to;
  }
  return out;
}

std::string mailText(const MailMessage& message, const std::string& from, int64_t date, const std::string& messageId) {
  std::string to;
  for (const std::string& recipient : message.recipients) to += (to.empty() ? "" : ", ") + headerValue(recipient);
  std::string text;
  text += "From: " + headerValue(from) + "\r\n";
  text += "To: " + to + "\r\n";
  text += "Subject: " + headerValue(message.subject) + "\r\n";
  text += "Date: " + dateText(date) + "\r\n";
  text += "Message-ID: <" + headerValue(messageId) + ">\r\n";
  text += "MIME-Version: 1.0\r\n";
  text += "Content-Type: text/plain; charset=utf-8\r\n";
  text += "Content-Transfer-Encoding: 8bit\r\n";
  text += "Auto-Submitted: auto-generated\r\n";
  text += "\r\n";
  text += wireLines(message.body);
  return text;
}

}  // namespace ixsentry::receiver
