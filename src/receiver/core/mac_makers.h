// Who made a MAC: the IEEE registry of assignments as Debian ships it
// (ieee-data: MA-L in oui.csv, MA-M in mam.csv, MA-S in oui36.csv), read once
// at start. Pages name a MAC's maker by the longest assignment holding it,
// and fall back to its first three bytes where none does (or the registry is
// not installed).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ixsentry::receiver {

inline constexpr const char* ieeeDataDirectory = "/usr/share/ieee-data";

class MacMakers {
 public:
  // Adds the assignments of one registry file's text (its header line and
  // lines of other forms are skipped); how many it added.
  size_t addRegistry(std::string_view csv);
  // The registries in `directory` that are there; how many assignments.
  size_t load(const std::string& directory);

  // The organisation an assignment holding `mac` ("aa:bb:cc:dd:ee:ff") was
  // made to.
  std::optional<std::string> makerOf(const std::string& mac) const;
  size_t size() const { return byPrefix_.size(); }

 private:
  // By the assignment's hexadecimal digits in upper case (6, 7 or 9).
  std::unordered_map<std::string, std::string> byPrefix_;
};

// The registry the pages name makers from, read at start; empty until then.
void setMacMakers(std::shared_ptr<const MacMakers> makers);
// The maker of `mac` as pages show it: its name, or else (and for every
// locally administered address) its first three bytes ("02:ee:00").
std::string makerText(const std::string& mac);

}  // namespace ixsentry::receiver
