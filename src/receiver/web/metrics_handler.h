// GET /metrics: the receiver's counters in the Prometheus text format.
#pragma once

#include "receiver/core/request_context.h"
#include "receiver/http/http_message.h"

namespace ixsentry::receiver {

// The counters, and the stored rows when the database answers.
void serveMetrics(const RequestContext& context, const HttpRequest& request, HttpResponse& response);

}  // namespace ixsentry::receiver
