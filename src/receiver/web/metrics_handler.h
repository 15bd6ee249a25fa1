// GET /metrics: the receiver's counters in the Prometheus text format.
#pragma once

#include "receiver/core/metrics.h"
#include "receiver/core/request_context.h"
#include "receiver/http/http_message.h"

namespace ixsentry::receiver {

// The counters, and what the database gave at the last count of its figures.
void serveMetrics(const RequestContext& context, const HttpRequest& request, HttpResponse& response);

// Counts what /metrics shows of the database: the stored rows, incidents,
// notifications, operators' acknowledgements and silences, and addresses.
// Run at most every Metrics::storedTotalsAge (and by the first scrape), never
// by each scrape, since most of it grows with the database.
Metrics::StoreFigures countStoreFigures(const RequestContext& context);

}  // namespace ixsentry::receiver
