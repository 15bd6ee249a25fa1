/*
 * Serves the metrics text by joining counters held in memory with figures counted from the
 * database. serveMetrics passes countStoreFigures to Metrics::storeFigures as a callback, so the
 * costly counting runs only when that asks for it.
 */
#include "receiver/web/metrics_handler.h"

#include "receiver/web/address_pages.h"

namespace ixsentry::receiver {

Metrics::StoreFigures countStoreFigures(const RequestContext& context) {
  Metrics::StoreFigures figures;
  // Each figure is read on its own: a read that fails leaves its default in place and the others
  // still count, so one failure doesn't cost the whole scrape.
  if (Result<StoreTotals> totals = context.history.totals()) figures.totals = *totals;
  if (Result<IncidentTotals> incidents = context.history.incidentTotals()) figures.incidents = std::move(*incidents);
  if (Result<std::vector<ChannelCounts>> notifications = context.notifications.notificationCounts()) {
    figures.notifications = std::move(*notifications);
  }
  // Without context.actions, or if the read fails, figures.operators stays empty and serveMetrics
  // leaves that section out.
  if (context.actions) {
    if (Result<OperatorTotals> operators = context.actions->operatorTotals(context.now())) {
      figures.operators = std::move(*operators);
    }
  }
  figures.addresses = addressMetrics(context);
  return figures;
}

void serveMetrics(const RequestContext& context, const HttpRequest&, HttpResponse& response) {
  const Metrics::StoreFigures figures = context.metrics.storeFigures([&context] { return countStoreFigures(context); });
  response.setContent(
      context.metrics.render(figures.totals, figures.incidents, figures.notifications) + figures.addresses,
      "text/plain; version=0.0.4; charset=utf-8");
  // Appended after setContent, which sets the body this adds to.
  if (figures.operators) response.body += Metrics::renderOperatorTotals(*figures.operators);
}

}  // namespace ixsentry::receiver
