// The key evidence links are signed with, kept in a file of its own so that
// links stay valid across restarts: made with 32 random bytes on first
// start, readable by its owner only. A key others could read would let
// them make links to any incident, so a file with wider permissions is
// refused rather than used.
#pragma once

#include <string>

#include "common/result.h"
#include "receiver/web/evidence_links.h"

namespace ixsentry::receiver {

// The key in `path`, which is made when there is nothing at `path`. The
// error names the file and what is wrong with it, never the key.
Result<EvidenceKey> loadOrCreateEvidenceKey(const std::string& path);

}  // namespace ixsentry::receiver
