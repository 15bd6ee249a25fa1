/*
 * Turns a profile's text, one setting per line, into a Profile. Loading picks the text, built in
 * or from a file, and the same parser reads both, so both obey the same rules. Each line loses its
 * comment, is split into words and is handled by its first word. The first line that breaks a rule
 * ends the parse with an error naming the profile and the line.
 */
#include "quarantine/profile.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "quarantine/quarantine_files.h"

namespace ixsentry::quarantine {
namespace {

// The words are views into the text behind `line`, which must outlive them. A run of blanks counts
// as one gap: "broadcast  arp " gives two words, a blank line none.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

// Reads hex with or without 0x, a prefix from_chars does not accept itself; the whole word must be
// digits. Values under 0x0600 are refused because there the Ethernet field is a length: 05ff
// fails, 0x0806 passes.
std::optional<uint16_t> etherTypeOf(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size() || text.empty() || value < 0x0600 || value > 0xffff) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

}  // namespace

Result<Profile> parseProfile(std::string_view name, std::string_view text) {
  Profile profile;
  profile.name = std::string(name);
  // Checks start at fail, bar the two set below. A check line then overrides one entry, and the
  // last line for a check wins.
  profile.severities.fill(Severity::Fail);
  profile.severities[static_cast<size_t>(Check::GratuitousARP)] = Severity::Warn;
  profile.severities[static_cast<size_t>(Check::IPv6Source)] = Severity::Warn;
  bool haveEtherTypes = false;

  size_t lineNumber = 0;
  while (!text.empty()) {
    ++lineNumber;
    const size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // Without the npos case, npos + 1 would wrap to 0 and an unterminated last line would be read
    // forever.
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (const size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    // Words are split only at spaces and tabs, so a carriage return left here would stick to the
    // last word and "arp" would no longer match.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::vector<std::string_view> w = words(line);
    if (w.empty()) continue;
    const auto where = [&] { return "profile " + std::string(name) + " line " + std::to_string(lineNumber) + ": "; };

    if (w[0] == "description") {
      // Works on the line instead of the words to keep the spacing inside the description; 11 is
      // the length of the keyword.
      const size_t start = line.find("description") + 11;
      std::string_view rest = line.substr(start);
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
      profile.description = std::string(rest);
    } else if (w[0] == "ethertypes") {
      haveEtherTypes = true;
      for (size_t i = 1; i < w.size(); ++i) {
        const std::optional<uint16_t> type = etherTypeOf(w[i]);
        if (!type) return fail(where() + "not an ethertype: " + std::string(w[i]));
        profile.etherTypes.push_back(*type);
      }
    } else if (w[0] == "broadcast") {
      for (size_t i = 1; i < w.size(); ++i) {
        if (w[i] != "arp") return fail(where() + "broadcast allows only arp, not " + std::string(w[i]));
        profile.broadcastARP = true;
      }
    } else if (w[0] == "multicast") {
      for (size_t i = 1; i < w.size(); ++i) {
        if (w[i] == "neighbour-discovery") {
          profile.multicastNeighbourDiscovery = true;
        } else if (w[i] == "mld") {
          profile.multicastListenerDiscovery = true;
        } else {
          return fail(where() + "multicast allows neighbour-discovery and mld, not " + std::string(w[i]));
        }
      }
    } else if (w[0] == "check") {
      if (w.size() != 3) return fail(where() + "check takes a check name and fail, warn or off");
      const std::optional<Check> check = checkNamed(w[1]);
      if (!check) return fail(where() + "no check named " + std::string(w[1]));
      Severity severity;
      if (w[2] == "fail") {
        severity = Severity::Fail;
      } else if (w[2] == "warn") {
        severity = Severity::Warn;
      } else if (w[2] == "off") {
        severity = Severity::Off;
      } else {
        return fail(where() + "a check is fail, warn or off, not " + std::string(w[2]));
      }
      profile.severities[static_cast<size_t>(*check)] = severity;
    } else {
      return fail(where() + "unknown setting " + std::string(w[0]));
    }
  }
  if (!haveEtherTypes) return fail("profile " + std::string(name) + " lists no ethertypes");
  return profile;
}

std::vector<std::string> builtInProfileNames() { return {"strict", "strict-mld"}; }

// Built-in names win over files: a file called strict is reached only by a path such as ./strict.
Result<Profile> loadProfile(const std::string& nameOrPath) {
  if (nameOrPath == "strict") return parseProfile(nameOrPath, files::strictProfile);
  if (nameOrPath == "strict-mld") return parseProfile(nameOrPath, files::strictMLDProfile);
  std::ifstream in(nameOrPath, std::ios::binary);
  if (!in) return fail("no profile named " + nameOrPath + " and no such file (built in: strict, strict-mld)");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail("cannot read profile " + nameOrPath);
  // An empty file is refused here, since the parser finds no ethertypes line in it.
  return parseProfile(nameOrPath, text.str());
}

}  // namespace ixsentry::quarantine
