/*
 * Accepts or rejects a text as a bare mail address by its form alone, without asking whether the
 * domain exists. Length and the single "@" are checked first, then the characters and dots of each
 * side.
 */
#include "receiver/core/mail_address.h"

#include <algorithm>

namespace ixsentry::receiver {

namespace {

bool localPartCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+/=?^_`{|}~.-").find(c) != std::string_view::npos;
}

bool domainCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

bool isMailAddress(std::string_view text) {
  // SMTP's limit on a path.
  if (text.size() > 254) return false;
  const size_t at = text.find('@');
  // The position of "@" equals the length of the local part, so this limits it to 1 to 64
  // characters and lets front() and back() below rely on one being there.
  if (at == std::string_view::npos || at == 0 || at > 64 || text.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  const std::string_view local = text.substr(0, at);
  const std::string_view domain = text.substr(at + 1);
  if (!std::all_of(local.begin(), local.end(), localPartCharacter)) return false;
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return false;
  // The empty test comes first because front() and back() need a character.
  if (domain.empty() || !std::all_of(domain.begin(), domain.end(), domainCharacter)) return false;
  if (domain.front() == '.' || domain.back() == '.' || domain.front() == '-' ||
      domain.find("..") != std::string_view::npos) {
    return false;
  }
  return true;
}

}  // namespace ixsentry::receiver
