// What a member should change for each label, from the table of fixes
// compiled in (fixes.txt), so that the advice is edited as text rather than
// as code.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace ixsentry::receiver {

class FixTable {
 public:
  // Lines of "label<TAB>advice"; "#" starts a comment line; the label "*"
  // gives the advice for labels not listed.
  static FixTable parse(std::string_view text);
  // The table compiled into the program.
  static const FixTable& builtIn();

  std::string fixFor(const std::string& label) const;

 private:
  std::map<std::string, std::string> fixes_;
  std::string fallback_;
};

}  // namespace ixsentry::receiver
