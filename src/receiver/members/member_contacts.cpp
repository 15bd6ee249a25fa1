/*
 * Turns contact file text into a map from ASN to mail addresses. Lines are taken off the front one
 * by one, trimmed, split at the first comma and checked; the first bad one ends the parse, so a
 * caller gets the whole map or an error.
 */
#include "receiver/members/member_contacts.h"

#include <algorithm>
#include <charconv>

namespace ixsentry::receiver {

namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace

Result<MemberContacts> parseMemberContacts(std::string_view text) {
  MemberContacts contacts;
  size_t lineNumber = 0;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = trimmed(text.substr(0, end));
    // On a last line without a newline, `end` is already the text's size; the min keeps the
    // removal inside the view.
    text.remove_prefix(std::min(end + 1, text.size()));
    ++lineNumber;
    if (line.empty() || line.front() == '#') continue;
    const size_t comma = line.find(',');
    const std::string where = "line " + std::to_string(lineNumber);
    if (comma == std::string_view::npos) return fail(where + ": wants asn,email");
    std::string_view asnText = trimmed(line.substr(0, comma));
    const std::string_view address = trimmed(line.substr(comma + 1));
    if (lineNumber == 1 && asnText == "asn" && address == "email") continue;
    if (asnText.starts_with("AS") || asnText.starts_with("as")) asnText.remove_prefix(2);
    int64_t asn = 0;
    auto [last, error] = std::from_chars(asnText.data(), asnText.data() + asnText.size(), asn);
    // from_chars stops at the first non-digit: "64500x" gives 64500 with `last` short of the end,
    // and is refused.
    if (error != std::errc() || last != asnText.data() + asnText.size() || asn <= 0) {
      return fail(where + ": " + std::string(asnText) + " is not an ASN");
    }
    if (!isMailAddress(address)) return fail(where + ": " + std::string(address) + " is not a mail address");
    // Reached only with a checked address, so no ASN is ever mapped to an empty list.
    std::vector<std::string>& list = contacts[asn];
    if (std::find(list.begin(), list.end(), address) == list.end()) list.emplace_back(address);
  }
  return contacts;
}

}  // namespace ixsentry::receiver
