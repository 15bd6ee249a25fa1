/*
 * Splits tab-separated lines into a map from label to advice, which fixFor searches; the "*"
 * line's advice answers for labels not found, or an empty string if there was no such line.
 */
#include "receiver/notify/fix_table.h"

#include "receiver/notify/notify_files.h"

namespace ixsentry::receiver {

FixTable FixTable::parse(std::string_view text) {
  FixTable table;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.empty() || line.front() == '#') continue;
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string label(line.substr(0, tab));
    // Only the first tab separates; later ones stay in the advice.
    const std::string fix(line.substr(tab + 1));
    if (label == "*")
      table.fallback_ = fix;
    else
      table.fixes_[label] = fix;
  }
  return table;
}

const FixTable& FixTable::builtIn() {
  // Parsed once, on the first call.
  static const FixTable table = parse(notify_files::fixes);
  return table;
}

std::string FixTable::fixFor(const std::string& label) const {
  auto found = fixes_.find(label);
  return found == fixes_.end() ? fallback_ : found->second;
}

}  // namespace ixsentry::receiver
