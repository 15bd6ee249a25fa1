/*
 * Answers the browser's page requests by reading the stored history and handing the results to a
 * page builder. The overview, member and MAC handlers share one path: the query becomes a
 * selection, the reads follow one by one, and the content is set last. An unusable parameter or a
 * failed read therefore ends the handler with an error answer instead of a half-filled page. The
 * frame handler leaves those answers to requestedFrame, and the script and style handlers ignore
 * the request.
 */
#include "receiver/web/page_handlers.h"

#include "receiver/store/batch_history.h"
#include "receiver/web/address_pages.h"
#include "receiver/web/front_page.h"
#include "receiver/web/history_chart.h"
#include "receiver/web/html_view.h"

namespace ixsentry::receiver {

namespace {

constexpr const char* htmlType = "text/html; charset=utf-8";

Window windowOf(const FrameSelection& selection, int64_t now) {
  return {selection.from, selection.to, selection.exchangeId, now};
}

// The history a member or MAC page charts: its window in hours or days.
HistoryQuery historyOf(const FrameSelection& selection, std::optional<int64_t> asn) {
  // Only the window, exchange and MAC are taken over from the selection; its label, kind and limit
  // do not narrow the chart.
  HistoryQuery query;
  query.exchangeId = selection.exchangeId;
  query.sourceMAC = selection.sourceMAC;
  query.asn = asn;
  query.step = chartStep(selection.from, selection.to);
  // The start is moved back to a whole step so that the first bar is not a partial one: with
  // hourly steps a window from 10:20 is charted from 10:00. The end stays as asked, so the last
  // step may be partial.
  query.from = query.step == 86400 ? dayStart(selection.from) : hourStart(selection.from);
  query.to = selection.to;
  return query;
}

}  // namespace

// The offenders are narrowed by exchange and window alone. A mac, label, kind or limit in the
// query is still checked by selectionOf, so a malformed one gives 400 although it has no effect on
// the listing.
void serveOverviewPage(const RequestContext& context, const HttpRequest& request, HttpResponse& response) {
  Result<FrameSelection> selection = selectionOf(request, context.now(), largestListing);
  if (!selection) return answer(response, 400, selection.error().message);
  Result<std::vector<Offender>> offenders =
      context.history.offenders(selection->exchangeId, selection->from, selection->to);
  if (!offenders) return answerReadFailed(response, offenders.error());
  // Withheld records are counted by hour of receipt, for the hours the window
  // starts in or covers.
  Result<int64_t> withheld = context.history.withheld(hourStart(selection->from), selection->to);
  if (!withheld) return answerReadFailed(response, withheld.error());
  // Above the window's offenders: what is open now, and the last 30 days.
  FrontPage front;
  // Kept in front and reused for the chart query below, so that the 30 days and the open incidents
  // are shown against the same moment.
  front.now = context.now();
  Result<std::vector<IncidentTotals::OpenCount>> open = context.history.openIncidentCounts();
  if (!open) return answerReadFailed(response, open.error());
  front.openIncidents = std::move(*open);
  Result<std::vector<HistoryPoint>> days = context.history.history(frontChartQuery(front.now));
  if (!days) return answerReadFailed(response, days.error());
  front.lastDays = std::move(*days);
  // front is passed by address and lives only until this handler returns, so the page builder must
  // be done with it by then.
  response.setContent(
      overviewPage(*offenders, windowOf(*selection, context.now()), context.memberDirectory().get(), *withheld, &front),
      htmlType);
}

void serveMemberPage(const RequestContext& context, const HttpRequest& request, HttpResponse& response) {
  Result<FrameSelection> selection = selectionOf(request, context.now(), largestListing);
  if (!selection) return answer(response, 400, selection.error().message);
  // A missing asn and one that does not parse both end up empty and get the same 400.
  std::optional<int64_t> asn = request.hasParam("asn") ? integerText(request.paramValue("asn")) : std::nullopt;
  if (!asn) return answer(response, 400, "asn is not a number");
  // This read is not narrowed to the asn: memberPage receives all offenders of the window,
  // together with the asn and the member directory.
  Result<std::vector<Offender>> offenders =
      context.history.offenders(selection->exchangeId, selection->from, selection->to);
  if (!offenders) return answerReadFailed(response, offenders.error());
  // Kept in a variable because the neighbour read below uses its rounded start too, and so covers
  // the same hours as the chart.
  const HistoryQuery historyQuery = historyOf(*selection, asn);
  Result<std::vector<HistoryPoint>> history = context.history.history(historyQuery);
  if (!history) return answerReadFailed(response, history.error());
  // The address-resolution sensors' side, where the receiver keeps it: the
  // member's addresses now, its frames over the chart's hours.
  std::optional<MemberNeighbours> neighbours;
  // Without a neighbour store the optional stays empty and memberPage gets a null pointer. With
  // one, a failed read fails the whole page.
  if (context.neighbourStore != nullptr) {
    Result<MemberNeighbours> read =
        memberNeighbours(context, *asn, selection->exchangeId, historyQuery.from, historyQuery.to);
    if (!read) return answerReadFailed(response, read.error());
    neighbours = std::move(*read);
  }
  response.setContent(memberPage(*asn, *offenders, windowOf(*selection, context.now()), context.memberDirectory().get(),
                                 *history, neighbours ? &*neighbours : nullptr),
                      htmlType);
}

void serveMACPage(const RequestContext& context, const HttpRequest& request, HttpResponse& response) {
  Result<FrameSelection> selection = selectionOf(request, context.now(), largestListing);
  if (!selection) return answer(response, 400, selection.error().message);
  // selectionOf accepts a query without mac, since the other pages need none, so it is required
  // here before it is dereferenced.
  if (!selection->sourceMAC) return answer(response, 400, "mac is missing");
  // The whole selection goes into this read, including label, kind and limit, while the chart
  // below uses just the parts historyOf copies.
  Result<std::vector<FrameSummary>> frames = context.history.frames(*selection);
  if (!frames) return answerReadFailed(response, frames.error());
  Result<std::vector<HistoryPoint>> history = context.history.history(historyOf(*selection, std::nullopt));
  if (!history) return answerReadFailed(response, history.error());
  response.setContent(macPage(*selection->sourceMAC, *frames, windowOf(*selection, context.now()),
                              context.memberDirectory().get(), *history),
                      htmlType);
}

void serveFramePage(const RequestContext& context, const HttpRequest& request, HttpResponse& response) {
  std::optional<StoredFrame> frame = requestedFrame(context, request, response, MissingFrame::Page);
  // An empty result means that requestedFrame has already written the 400, the read failure or the
  // 404 page, so nothing may be added to the response.
  if (!frame) return;
  response.setContent(framePage(*frame, context.memberDirectory().get(), context.now()), htmlType);
}

void serveViewScript(const HttpRequest&, HttpResponse& response) {
  response.setContent(std::string(viewScript()), "text/javascript; charset=utf-8");
}

void serveViewStyle(const HttpRequest&, HttpResponse& response) {
  response.setContent(std::string(viewStyle()), "text/css; charset=utf-8");
}

}  // namespace ixsentry::receiver
