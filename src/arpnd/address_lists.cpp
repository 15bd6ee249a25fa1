/*
 * Turns the text of an own list or a probe-target list into addresses and MACs, and loads a file
 * whole. The two list readers work on text already in memory, so a file that cannot be opened and
 * a bad entry give separate errors. Own entries go through the neighbours reader, while plain
 * address lists are walked here by eachEntry, which stops at the first entry its callback refuses.
 */
#include "arpnd/address_lists.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "decoder/mac_text.h"
#include "neighbours/own_list.h"

namespace ixsentry::arpnd {
namespace {

std::string_view trimmed(std::string_view line) {
  if (const size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// Calls `take` with every entry and its line number.
template <typename Take>
Result<void> eachEntry(std::string_view text, Take take) {
  size_t number = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = trimmed(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Counted before blank lines are skipped, so the number in an error matches the file's own
    // lines.
    ++number;
    if (line.empty()) continue;
    if (!take(line)) return fail("line " + std::to_string(number) + ": not an address: " + std::string(line));
  }
  return {};
}

}  // namespace

Result<OwnEntries> readOwnEntries(std::string_view text) {
  // The receiver reads the same file: one reader, so that both judge the
  // same addresses and MACs the exchange's own.
  neighbours::JudgementSettings settings;
  if (Result<void> read = neighbours::readOwnList(text, settings); !read) return std::unexpected(read.error());
  return OwnEntries{std::move(settings.ownAddresses), std::move(settings.ownMACs)};
}

// Keeps the file's order and any duplicates; one bad line gives an error and no list.
Result<std::vector<IPAddress>> readAddressList(std::string_view text) {
  std::vector<IPAddress> addresses;
  Result<void> read = eachEntry(text, [&](std::string_view line) {
    const std::optional<IPAddress> address = IPAddress::parse(line);
    if (address) addresses.push_back(*address);
    return address.has_value();
  });
  if (!read) return std::unexpected(read.error());
  return addresses;
}

Result<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail("cannot read " + path);
  return text.str();
}

}  // namespace ixsentry::arpnd
