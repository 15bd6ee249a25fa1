#include "receiver/web/metrics_handler.h"

namespace ixsentry::receiver {

void serveMetrics(const RequestContext& context, const HttpRequest&, HttpResponse& response) {
  std::optional<StoreTotals> totals = context.metrics.storedTotals(context.store);
  Result<IncidentTotals> incidents = context.store.incidentTotals();
  Result<std::vector<ChannelCounts>> notifications = context.store.notificationCounts();
  response.setContent(context.metrics.render(totals, incidents ? std::optional(*incidents) : std::nullopt,
                                             notifications ? std::optional(*notifications) : std::nullopt),
                      "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace ixsentry::receiver
