// Each exchange's own policy (--policy FILE): which labels are normal on an
// exchange LAN (tagged ports make "IEEE 802.1Q" frames normal, an exchange's
// own switches send LLDP), perhaps only from given MACs; which labels the
// member hears of (the others reach the NOC alone); and how soon incidents
// resolve and reopen there. Frames of an allowed label are stored and shown
// like any other; they only open no incident.
//
// The file, written by hand:
//
//   # lines before the first "exchange" line hold on every exchange LAN
//   quiet 24h
//   reopen 7d
//
//   exchange 3814            (an exchange LAN id)
//   allow IEEE 802.1Q
//   allow LLDP from 02:00:5e:00:00:01 02:00:5e:00:00:02
//   notify-member STP
//   notify-member OSPF
//   quiet 7d
//
//   exchange DE-CIX Frankfurt  (a name, as the member export gives it)
//
// `allow LABEL [from MAC ...]`: the label opens no incident (from those MACs
// only, when given; lines for one label add up). `notify-member LABEL`:
// where any is given, only those labels are told to the member
// (`notify-member none` for none; `all`, the default, for every label).
// `quiet` and `reopen` take durations as --incident-quiet does. An exchange
// section adds its allowed labels to those of the lines before it and its
// other lines replace theirs. Blank lines and lines starting with "#" are
// skipped.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace ixsentry::receiver {

// What the policy says of one exchange LAN.
struct ExchangeRules {
  int64_t quietSeconds = 24 * 3600;
  int64_t reopenSeconds = 7 * 86400;
  // Allowed labels, each with the MACs it is allowed from (empty: any).
  std::map<std::string, std::set<std::string>, std::less<>> allowed;
  // The labels told to the member; nullopt for every label.
  std::optional<std::set<std::string, std::less<>>> memberLabels;

  bool allows(std::string_view label, std::string_view sourceMAC) const;
  bool notifiesMember(std::string_view label) const;
};

class ExchangePolicy {
 public:
  // The rules of an exchange LAN, by its id and the name the member export
  // gives it (if any). `quietSeconds` and `reopenSeconds` hold where the file
  // gives none.
  ExchangeRules rulesFor(int64_t exchangeId, const std::optional<std::string>& exchangeName, int64_t quietSeconds,
                         int64_t reopenSeconds) const;
  // The shortest quiet period of any exchange LAN under these defaults.
  int64_t shortestQuiet(int64_t quietSeconds) const;
  // Whether any section names its exchange LAN (rather than its id).
  bool namesExchanges() const;

 private:
  struct Section {
    std::optional<int64_t> exchangeId;
    std::string exchangeName;
    std::optional<int64_t> quietSeconds;
    std::optional<int64_t> reopenSeconds;
    std::map<std::string, std::set<std::string>, std::less<>> allowed;
    std::optional<std::set<std::string, std::less<>>> memberLabels;
  };
  Section everywhere_;
  std::vector<Section> exchanges_;

  friend Result<ExchangePolicy> parseExchangePolicy(std::string_view text);
};

// The policy in `text`; the error names the first bad line by its number
// ("line 7: ...").
Result<ExchangePolicy> parseExchangePolicy(std::string_view text);

}  // namespace ixsentry::receiver
