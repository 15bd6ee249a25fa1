// The keys evidence links and operators' sessions are signed with, each
// kept in a file of its own so that links and sessions stay valid across
// restarts: made with 32 random bytes on first start, readable by its owner
// only. A key others could read would let them make links to any incident,
// or sign in as anyone, so a file with wider permissions is refused rather
// than used.
#pragma once

#include <string>

#include "common/result.h"
#include "receiver/web/evidence_links.h"
#include "receiver/web/operator_sessions.h"

namespace ixsentry::receiver {

// The key in `path`, which is made when there is nothing at `path`. The
// error names the file and what is wrong with it, never the key.
Result<EvidenceKey> loadOrCreateEvidenceKey(const std::string& path);

// The key operators' sessions are signed with (--session-key-file), kept and
// checked the same way: sessions then outlast a restart, and receivers
// given the same file accept each other's. Its errors say "the session
// key".
Result<SessionKey> loadOrCreateSessionKey(const std::string& path);

}  // namespace ixsentry::receiver
