// Operators' sessions signed out before they expired. A session cookie is
// checked against the session key alone, so the sessions a receiver ends
// are written here for every receiver sharing the database (and for the
// same receiver started again) to refuse.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"

namespace ixsentry::receiver {

class EndedSessions {
 public:
  virtual ~EndedSessions() = default;

  // Session `id`, valid until `expires`, ended at `now`. Sessions that
  // would have expired by `now` are forgotten on the way: their cookies
  // are refused by their expiry alone.
  virtual Result<void> endSession(const std::string& id, int64_t expires, int64_t now) = 0;
  // Whether session `id` was ended.
  virtual Result<bool> sessionEnded(const std::string& id) = 0;
};

}  // namespace ixsentry::receiver
