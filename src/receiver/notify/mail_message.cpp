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

// Mail servers refuse lines longer than this (without their CRLF).
constexpr size_t longestLine = 998;
// Header lines are folded to stay about this long, as mail readers expect.
constexpr size_t foldedLine = 76;

// The body with every line ending, bare or not, as CRLF, and no line
// longer than a server takes: a longer one is broken at its last blank
// within the limit, or else between two characters.
std::string wireLines(std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / 40);
  size_t lineStart = 0;
  const auto endLine = [&] {
    out += "\r\n";
    lineStart = out.size();
  };
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '\r') {
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
      endLine();
    } else if (c == '\n') {
      endLine();
    } else {
      if (out.size() - lineStart == longestLine) {
        std::string rest = out.substr(lineStart);
        size_t cut = rest.rfind(' ');
        if (cut == std::string::npos || cut == 0) {
          cut = rest.size();
          // `c` continuing a character begun on this line: the break goes
          // before that character's first byte.
          if ((static_cast<unsigned char>(c) & 0xc0) == 0x80) {
            while (cut > 1 && (static_cast<unsigned char>(rest[cut - 1]) & 0xc0) == 0x80) --cut;
            if (cut > 1) --cut;
          }
        }
        out.resize(lineStart + cut);
        endLine();
        out += rest.substr(cut);
      }
      out += c;
    }
  }
  if (!out.ends_with("\r\n")) out += "\r\n";
  return out;
}

// Plain ASCII text folded before blanks so that no line runs far past
// foldedLine; false when a word is too long to fold that way.
bool foldAtBlanks(const std::string& text, std::string& out) {
  size_t lineLength = 0;
  size_t from = 0;
  while (from < text.size()) {
    size_t next = text.find(' ', from + 1);
    if (next == std::string::npos) next = text.size();
    const size_t word = next - from;
    if (word > foldedLine) return false;
    if (lineLength > 0 && lineLength + word > foldedLine && text[from] == ' ') {
      out += "\r\n";
      lineLength = 0;
    }
    out.append(text, from, word);
    lineLength += word;
    from = next;
  }
  return true;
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
  std::string folded;
  if (ascii && foldAtBlanks(clean, folded)) return folded;
  // An encoded word holds no blank, so a long one is split into words of at
  // most 45 bytes (60 characters in base64), each on a line of its own;
  // splitting between bytes of one character would break it, so the split
  // falls on a character's first byte. ASCII text with a word too long to
  // fold is written so too, as nothing else can split it.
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
  // Many recipients fold between their addresses.
  std::string to;
  size_t lineLength = 4;  // "To: "
  for (const std::string& recipient : message.recipients) {
    const std::string address = headerValue(recipient);
    if (!to.empty()) {
      const bool fold = lineLength + 2 + address.size() > foldedLine;
      to += fold ? ",\r\n " : ", ";
      lineLength = fold ? 1 : lineLength + 2;
    }
    to += address;
    lineLength += address.size();
  }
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
