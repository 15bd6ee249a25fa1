// GET /quarantine: the quarantine runs of one member (?asn=N), or the latest
// runs of every member, newest first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "receiver/web/request_support.h"

namespace ixsentry::receiver {

inline constexpr int64_t quarantineRunsListed = 500;

struct PageAnswer {
  int status = 200;
  std::string body;  // the page, or a one-line reason
};

PageAnswer quarantinePage(QuarantineRunStore& store, std::optional<int64_t> asn, int64_t now);

void serveQuarantinePage(const RequestContext& context, const HttpRequest& request, HttpResponse& response);

}  // namespace ixsentry::receiver
