/*
 * Maps MAC prefixes to organisation names. Registry text is cut into lines and CSV fields, and
 * usable assignments go into one hash map that lookups search from the longest prefix down. The
 * registry in use sits behind an atomic shared pointer that is swapped whole, so makerText can run
 * while another thread installs a new one.
 */
#include "receiver/core/mac_makers.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <sstream>
#include <vector>

namespace ixsentry::receiver {

namespace {

// The fields of one CSV line: commas split them except within quotes, and
// a doubled quote inside quotes is one quote.
std::vector<std::string> csvFields(std::string_view line) {
  // Starting with one empty field makes "a,,b" three fields, the middle one empty, and an empty
  // line one field.
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      // Must be tested before the closing quote: "A ""B""" in quotes reads as A "B", and the extra
      // step skips the second quote of the pair.
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

std::string trimmed(const std::string& text) {
  // The carriage return is included because lines are split at the line feed alone, which leaves
  // it on the last field of a CRLF file.
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::atomic<std::shared_ptr<const MacMakers>> current;

}  // namespace

size_t MacMakers::addRegistry(std::string_view csv) {
  size_t added = 0;
  while (!csv.empty()) {
    const size_t newline = csv.find('\n');
    const std::string_view line = csv.substr(0, newline);
    // A last line without a line feed consumes all that remains, which ends the loop.
    csv.remove_prefix(newline == std::string_view::npos ? csv.size() : newline + 1);
    const std::vector<std::string> fields = csvFields(line);
    if (fields.size() < 3) continue;
    std::string prefix = trimmed(fields[1]);
    const std::string name = trimmed(fields[2]);
    const bool hex = !prefix.empty() && std::all_of(prefix.begin(), prefix.end(), [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c)) != 0;
    });
    if (!hex || (prefix.size() != 6 && prefix.size() != 7 && prefix.size() != 9) || name.empty()) continue;
    for (char& c : prefix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A prefix seen again takes the later name but still counts as added, so the result can exceed
    // the growth of the map.
    byPrefix_[prefix] = name;
    ++added;
  }
  return added;
}

size_t MacMakers::load(const std::string& directory) {
  for (const char* file : {"oui.csv", "mam.csv", "oui36.csv"}) {
    std::ifstream in(directory + "/" + file, std::ios::binary);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    addRegistry(text.str());
  }
  // The size of the whole map, including what earlier calls added; 0 if no file could be opened
  // and the map was empty.
  return byPrefix_.size();
}

std::optional<std::string> MacMakers::makerOf(const std::string& mac) const {
  std::string digits;
  for (char c : mac) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  // Separators were dropped above, so only the digit count matters. For AABBCCDDEEFF the keys
  // tried are AABBCCDDE, AABBCCD and AABBCC.
  if (digits.size() != 12) return std::nullopt;
  // The longest assignment first: an MA-S block lies within an MA-L one
  // the IEEE keeps for such blocks.
  for (size_t length : {9, 7, 6}) {
    auto found = byPrefix_.find(digits.substr(0, length));
    if (found != byPrefix_.end()) return found->second;
  }
  return std::nullopt;
}

void setMacMakers(std::shared_ptr<const MacMakers> makers) { current.store(std::move(makers)); }

std::string makerText(const std::string& mac) {
  // A locally administered address was made by nobody in the registry,
  // whatever its first bytes say.
  const bool local = mac.size() >= 2 && std::isxdigit(static_cast<unsigned char>(mac[1])) &&
                     (std::stoi(mac.substr(1, 1), nullptr, 16) & 2) != 0;
  // Holding its own reference keeps this registry alive through the lookup even if setMacMakers
  // replaces it meanwhile.
  std::shared_ptr<const MacMakers> makers = local ? nullptr : current.load();
  if (makers) {
    if (std::optional<std::string> maker = makers->makerOf(mac)) return *maker;
  }
  return mac.substr(0, 8);
}

}  // namespace ixsentry::receiver
