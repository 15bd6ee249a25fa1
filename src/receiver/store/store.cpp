#include "receiver/store/store.h"

#include <algorithm>

#include "receiver/store/store_rows.h"
#include "common/url_redaction.h"

namespace ixsentry::receiver {

std::string joinAddressList(const std::vector<std::string>& addresses) {
  std::string joined;
  for (const std::string& address : addresses) {
    if (!joined.empty()) joined += ' ';
    joined += address;
  }
  return joined;
}

std::vector<std::string> splitAddressList(const std::string& joined) {
  std::vector<std::string> addresses;
  size_t from = 0;
  while (from < joined.size()) {
    size_t blank = joined.find(' ', from);
    if (blank == std::string::npos) blank = joined.size();
    if (blank > from) addresses.push_back(joined.substr(from, blank - from));
    from = blank + 1;
  }
  return addresses;
}

std::vector<Offender> groupOffenders(const std::vector<OffenderLabelRow>& rows) {
  std::vector<Offender> offenders;
  for (const OffenderLabelRow& row : rows) {
    if (offenders.empty() || offenders.back().exchangeId != row.exchangeId ||
        offenders.back().sourceMAC != row.sourceMAC) {
      Offender offender;
      offender.exchangeId = row.exchangeId;
      offender.sourceMAC = row.sourceMAC;
      offender.firstSeen = row.firstSeen;
      offender.lastSeen = row.lastSeen;
      offenders.push_back(std::move(offender));
    }
    Offender& offender = offenders.back();
    offender.labels.push_back({row.label, row.count});
    offender.count += row.count;
    offender.firstSeen = std::min(offender.firstSeen, row.firstSeen);
    offender.lastSeen = std::max(offender.lastSeen, row.lastSeen);
  }
  return offenders;
}

std::string databaseDisplayName(const std::string& db) {
  if (!(db.starts_with("postgresql://") || db.starts_with("postgres://"))) return db;
  std::string shown = redactedURL(db);
  const size_t parameters = shown.find_first_of("?#");
  if (parameters != std::string::npos) shown.erase(parameters);
  return shown;
}

Result<std::unique_ptr<Store>> openStore(const std::string& db) {
  if (db.starts_with("postgresql://") || db.starts_with("postgres://")) {
#ifdef IXSENTRY_RECEIVER_POSTGRESQL
    return openPostgresStore(db);
#else
    // The URL is not repeated: it may carry a password, in its user part or
    // in its parameters.
    return fail("PostgreSQL storage is not available in this build");
#endif
  }
  return openSQLiteStore(db);
}

}  // namespace ixsentry::receiver
