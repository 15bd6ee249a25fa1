/*
 * Reads the exchange policy text into one section for every exchange LAN and one for each that is
 * given its own, then answers what holds for a given LAN. Parsing rewrites labels and MACs into
 * the one form that the later lookups compare exactly. When rules are asked for, three layers are
 * merged: the caller's defaults, the lines before the first "exchange", and the LAN's section. The
 * incident policy's methods pass their own periods in as the defaults, and do without a policy
 * when none is set.
 */
#include "receiver/store/exchange_policy.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "common/duration_text.h"
#include "receiver/store/store.h"
#include "wire/labels.h"

namespace ixsentry::receiver {

// The label must be spelled as the label table has it and the MAC be in lower case with colons, as
// both are compared exactly. A label without an entry is not allowed; an entry with an empty set
// allows it from any MAC.
bool ExchangeRules::allows(std::string_view label, std::string_view sourceMAC) const {
  auto found = allowed.find(label);
  if (found == allowed.end()) return false;
  return found->second.empty() || found->second.count(std::string(sourceMAC)) > 0;
}

// No set at all means every label, while a set that is present but empty means none, so the two
// must not be confused.
bool ExchangeRules::notifiesMember(std::string_view label) const {
  return !memberLabels || memberLabels->count(label) > 0;
}

// With a default quiet of 24h, 48h at the top of the file and 7d in the section, the result is 7d;
// without the section's line it is 48h.
ExchangeRules ExchangePolicy::rulesFor(int64_t exchangeId, const std::optional<std::string>& exchangeName,
                                       int64_t quietSeconds, int64_t reopenSeconds) const {
  ExchangeRules rules;
  rules.quietSeconds = everywhere_.quietSeconds.value_or(quietSeconds);
  rules.reopenSeconds = everywhere_.reopenSeconds.value_or(reopenSeconds);
  rules.allowed = everywhere_.allowed;
  rules.memberLabels = everywhere_.memberLabels;
  for (const Section& section : exchanges_) {
    // A section with an id is matched by id alone. One with a name needs the same name, case
    // included, and never matches when the caller has none.
    const bool matches =
        section.exchangeId ? *section.exchangeId == exchangeId : exchangeName && *exchangeName == section.exchangeName;
    if (!matches) continue;
    if (section.quietSeconds) rules.quietSeconds = *section.quietSeconds;
    if (section.reopenSeconds) rules.reopenSeconds = *section.reopenSeconds;
    if (section.memberLabels) rules.memberLabels = section.memberLabels;
    for (const auto& [label, macs] : section.allowed) {
      // An empty set stands for any MAC, so a plain union would be wrong: adding MACs to an empty
      // set would narrow the rule to just those.
      auto [at, added] = rules.allowed.try_emplace(label, macs);
      // Allowed from anywhere on either side stays allowed from anywhere.
      if (!added && !at->second.empty()) {
        if (macs.empty())
          at->second.clear();
        else
          at->second.insert(macs.begin(), macs.end());
      }
    }
    break;  // one section per exchange LAN, checked when read
  }
  return rules;
}

// A section without its own quiet period leaves the running minimum as it is. With a default of
// 24h and sections of 7d and 6h the result is 6h.
int64_t ExchangePolicy::shortestQuiet(int64_t quietSeconds) const {
  int64_t shortest = everywhere_.quietSeconds.value_or(quietSeconds);
  for (const Section& section : exchanges_) shortest = std::min(shortest, section.quietSeconds.value_or(shortest));
  return shortest;
}

bool ExchangePolicy::namesExchanges() const {
  return std::any_of(exchanges_.begin(), exchanges_.end(), [](const Section& s) { return !s.exchangeId; });
}

ExchangeRules IncidentPolicy::rulesFor(int64_t exchangeId) const {
  if (!exchanges) {
    ExchangeRules rules;
    rules.quietSeconds = quietSeconds;
    rules.reopenSeconds = reopenSeconds;
    return rules;
  }
  std::optional<std::string> name;
  // The name is looked up only when some section is matched by name; otherwise ids decide.
  if (exchangeName && exchanges->namesExchanges()) name = exchangeName(exchangeId);
  return exchanges->rulesFor(exchangeId, name, quietSeconds, reopenSeconds);
}

int64_t IncidentPolicy::shortestQuiet() const {
  return exchanges ? exchanges->shortestQuiet(quietSeconds) : quietSeconds;
}

namespace {

std::string_view trimmed(std::string_view text) {
  // The carriage return counts as blank, so files with CRLF line ends read the same.
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The first word of `text` and what follows it, trimmed.
std::pair<std::string_view, std::string_view> firstWord(std::string_view text) {
  // Expects trimmed text: a leading blank would give an empty first word.
  const size_t blank = text.find_first_of(" \t");
  if (blank == std::string_view::npos) return {text, {}};
  return {text.substr(0, blank), trimmed(text.substr(blank))};
}

// A label of the daemon's table, whatever its case, as the table writes it.
std::optional<std::string> labelNamed(std::string_view text) {
  for (const char* label : labelTable) {
    const std::string_view known(label);
    // Sizes are compared first because std::equal is given no end for `text` and would otherwise
    // read past it.
    if (known.size() == text.size() && std::equal(known.begin(), known.end(), text.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return std::string(known);
    }
  }
  return std::nullopt;
}

// A MAC as six hexadecimal pairs joined by ":" or "-", in the form frames
// are stored with (lower case, colons).
std::optional<std::string> macNamed(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  std::string mac(text);
  for (size_t i = 0; i < mac.size(); ++i) {
    // Positions 2, 5, 8, 11 and 14 hold the separators: "02-00-5E-00-00-01" becomes
    // "02:00:5e:00:00:01".
    if (i % 3 == 2) {
      if (mac[i] != ':' && mac[i] != '-') return std::nullopt;
      mac[i] = ':';
    } else {
      if (!std::isxdigit(static_cast<unsigned char>(mac[i]))) return std::nullopt;
      mac[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(mac[i])));
    }
  }
  return mac;
}

std::string labelList() {
  std::string list;
  for (const char* label : labelTable) list += (list.empty() ? "" : ", ") + std::string(label);
  return list;
}

}  // namespace

// Stops at the first bad line and returns only its error, never a partly read policy.
Result<ExchangePolicy> parseExchangePolicy(std::string_view text) {
  ExchangePolicy policy;
  ExchangePolicy::Section* section = &policy.everywhere_;
  int number = 0;
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    const std::string_view line = trimmed(text.substr(0, newline));
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    // Counted before blank lines and comments are skipped, so that errors give the line's number
    // in the file.
    ++number;
    if (line.empty() || line.front() == '#') continue;
    const auto bad = [number](const std::string& why) { return fail("line " + std::to_string(number) + ": " + why); };
    const auto [word, rest] = firstWord(line);
    if (word == "exchange") {
      if (rest.empty()) return bad("\"exchange\" wants an exchange LAN id or name");
      ExchangePolicy::Section next;
      // Digits alone make an id; anything else, such as a number with a sign, is taken as a name.
      if (std::optional<int64_t> id = parseInteger(rest); id && std::all_of(rest.begin(), rest.end(), ::isdigit)) {
        next.exchangeId = *id;
      } else {
        next.exchangeName = std::string(rest);
      }
      for (const ExchangePolicy::Section& earlier : policy.exchanges_) {
        if (earlier.exchangeId == next.exchangeId && earlier.exchangeName == next.exchangeName) {
          return bad("exchange " + std::string(rest) + " is given twice");
        }
      }
      policy.exchanges_.push_back(std::move(next));
      // Later lines go to this section. push_back may move the earlier ones, so the pointer has to
      // be set anew after each.
      section = &policy.exchanges_.back();
      continue;
    }
    if (word == "quiet" || word == "reopen") {
      std::optional<std::chrono::seconds> duration = parseDuration(rest, DurationForm::CountAndUnit);
      if (!duration) return bad(std::string(word) + " wants a duration such as 90m, 24h or 7d");
      (word == "quiet" ? section->quietSeconds : section->reopenSeconds) = duration->count();
      continue;
    }
    if (word == "allow") {
      std::string_view labelText = rest;
      std::string_view macs;
      // Searched without a blank after it, so that "allow LLDP from" with no MACs reaches the
      // error below. For "LLDP from 02:00:5e:00:00:01" it is found at 4, and the MACs are read
      // from 9 on.
      if (const size_t from = rest.find(" from"); from != std::string_view::npos) {
        labelText = trimmed(rest.substr(0, from));
        macs = trimmed(rest.substr(from + 5));
        if (macs.empty()) return bad("\"from\" wants one or more MACs");
      }
      std::optional<std::string> label = labelNamed(labelText);
      if (!label) return bad("no label \"" + std::string(labelText) + "\"; the labels are " + labelList());
      std::set<std::string> fromMACs;
      while (!macs.empty()) {
        const auto [macText, more] = firstWord(macs);
        std::optional<std::string> mac = macNamed(macText);
        if (!mac) return bad("\"" + std::string(macText) + "\" is not a MAC such as 02:00:5e:00:00:01");
        fromMACs.insert(*mac);
        macs = more;
      }
      // Lines for one label widen each other: "allow LLDP" after "allow LLDP from" some MAC clears
      // the set to mean any MAC, and in the other order it stays empty.
      auto [at, added] = section->allowed.try_emplace(*label, fromMACs);
      if (!added && !at->second.empty()) {
        if (fromMACs.empty())
          at->second.clear();
        else
          at->second.insert(fromMACs.begin(), fromMACs.end());
      }
      continue;
    }
    if (word == "notify-member") {
      auto& labels = section->memberLabels;
      if (rest == "all" || rest == "none") {
        if (labels && !labels->empty()) return bad("\"notify-member " + std::string(rest) + "\" beside labels");
        if (rest == "all")
          labels.reset();
        else
          labels.emplace();
        continue;
      }
      std::optional<std::string> label = labelNamed(rest);
      if (!label) return bad("no label \"" + std::string(rest) + "\"; the labels are " + labelList());
      // Only when absent, since emplace on an existing set would drop the labels of earlier lines.
      if (!labels) labels.emplace();
      labels->insert(*label);
      continue;
    }
    return bad("unknown line \"" + std::string(word) + "\"; lines are exchange, allow, notify-member, quiet, reopen");
  }
  return policy;
}

}  // namespace ixsentry::receiver
