// Row handling that both stores share: how interface address lists are kept
// in one column, and how per-label rows become offenders.
#pragma once

#include <string>
#include <vector>

#include "receiver/store/store.h"

namespace ixsentry::receiver {

// Address texts never hold a blank (they are checked as address/length before
// they are stored), so a blank-separated list keeps them apart.
std::string joinAddressList(const std::vector<std::string>& addresses);
std::vector<std::string> splitAddressList(const std::string& joined);

struct OffenderLabelRow {
  int64_t exchangeId;
  std::string sourceMAC;
  std::string label;
  int64_t count;
  int64_t firstSeen;
  int64_t lastSeen;
};

// Rows ordered by exchange and MAC become one offender per exchange and MAC.
std::vector<Offender> groupOffenders(const std::vector<OffenderLabelRow>& rows);

}  // namespace ixsentry::receiver
