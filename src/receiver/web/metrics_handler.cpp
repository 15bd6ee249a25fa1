#include "receiver/web/metrics_handler.h"

#include "receiver/web/address_pages.h"

namespace ixsentry::receiver {

void serveMetrics(const RequestContext& context, const HttpRequest&, HttpResponse& response) {
  std::optional<StoreTotals> totals = context.metrics.storedTotals(context.history);
  Result<IncidentTotals> incidents = context.history.incidentTotals();
  Result<std::vector<ChannelCounts>> notifications = context.notifications.notificationCounts();
  response.setContent(context.metrics.render(totals, incidents ? std::optional(*incidents) : std::nullopt,
                                             notifications ? std::optional(*notifications) : std::nullopt) +
                          addressMetrics(context),
                      "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace ixsentry::receiver
