/*
 * Trims each line and tries it as an address before a MAC, appending to what `settings` already
 * holds; entries ahead of a bad line stay there when the call fails.
 */
#include "neighbours/own_list.h"

#include <string>

#include "decoder/mac_text.h"

namespace ixsentry::neighbours {

Result<void> readOwnList(std::string_view text, JudgementSettings& settings) {
  int number = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline takes the rest of the text, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line[first] == '#') continue;
    line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    if (std::optional<IPAddress> address = IPAddress::parse(line)) {
      settings.ownAddresses.push_back(*address);
    } else if (std::optional<MACAddress> mac = parseMACText(line)) {
      settings.ownMACs.push_back(*mac);
    } else {
      return fail("line " + std::to_string(number) + ": " + std::string(line) + " is no address or MAC");
    }
  }
  return {};
}

}  // namespace ixsentry::neighbours
