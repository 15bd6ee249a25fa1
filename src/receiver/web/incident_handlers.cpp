/*
 * Answers the requests for incidents and for frame history, as HTML pages or as JSON. Each handler
 * takes the same path: it turns the request's parameters into a filter, an id or a query, answers
 * 400 if they don't parse, reads from context.history, answers through answerReadFailed if that
 * read fails, and hands the result to a page or JSON builder. The two handlers for a single
 * incident share requestedIncident, which has already filled in the response whenever it returns
 * nothing.
 */
#include "receiver/web/incident_handlers.h"

#include "receiver/store/batch_history.h"
#include "receiver/web/api_json.h"
#include "receiver/web/html_view.h"
#include "receiver/web/incident_view.h"
#include "receiver/web/operator_handlers.h"

namespace ixsentry::receiver {

namespace {

constexpr const char* htmlType = "text/html; charset=utf-8";
constexpr const char* jsonType = "application/json";

// The earliest receive time whose frames are still kept: with keepDays at 30 it lies 2,592,000
// seconds before now. keepDays is widened before the multiplication, as a 32-bit product would
// overflow from 24,856 days on.
int64_t framesKeptFrom(const RequestContext& context) { return context.now() - int64_t{context.keepDays} * 86400; }

// The incident the request's id names; without one the answer is given.
std::optional<IncidentDetail> requestedIncident(const RequestContext& context, const HttpRequest& request,
                                                HttpResponse& response, bool page) {
  // A missing id and one that doesn't parse end alike, in the 400 below.
  std::optional<int64_t> id = request.hasParam("id") ? integerText(request.paramValue("id")) : std::nullopt;
  if (!id) {
    answer(response, 400, "id is not a number");
    return std::nullopt;
  }
  Result<std::optional<IncidentDetail>> found = context.history.incident(*id);
  if (!found) {
    answerReadFailed(response, found.error());
    return std::nullopt;
  }
  // Two layers are unwrapped here: the outer Result tells whether the read worked, the inner
  // optional whether the incident exists. `page` changes only the form of this 404; the 400 and
  // the failed read are answered alike for both callers.
  if (!*found) {
    if (page) {
      response.status = 404;
      response.setContent(messagePage("No such incident", "There is no incident with this number."), htmlType);
    } else {
      answer(response, 404, "no such incident");
    }
  }
  // After a 404 this moves out an empty optional, so callers need only test for a value and
  // return.
  return std::move(*found);
}

}  // namespace

void serveIncidentsPage(const RequestContext& context, const HttpRequest& request, HttpResponse& response) {
  Result<IncidentFilter> filter = incidentFilterOf(request);
  if (!filter) return answer(response, 400, filter.error().message);
  // Whether a silence holds an incident depends on the moment, so the query is told which one to
  // judge by.
  filter->marksAt = context.now();
  Result<std::vector<Incident>> found = context.history.incidents(*filter);
  if (!found) return answerReadFailed(response, found.error());
  // The directory's bare pointer is taken inside the call because whatever memberDirectory()
  // returns is sure to live until the statement ends; a pointer kept from an earlier statement
  // might outlive it.
  response.setContent(incidentsPage(*found, *filter, context.memberDirectory().get(), context.now()), htmlType);
}

void serveIncidentPage(const RequestContext& context, const HttpRequest& request, HttpResponse& response) {
  std::optional<IncidentDetail> detail = requestedIncident(context, request, response, true);
  if (!detail) return;
  // Opened by an evidence link, the page hands its token on to the pcap
  // links, so that whoever holds the link can download the frames too.
  std::string token = request.paramValue("token");
  // From here on a non-empty token means that it opens this very incident at this moment. It
  // decides what the blocks below load and which links the page gets.
  if (!context.evidence || !context.evidence->opens(token, detail->incident.id, context.now())) token.clear();
  // Who was told what, and the member's contacts, are the exchange's own
  // records: a page opened by an evidence link (a member's) leaves them out.
  std::vector<OutboxEntry> notifications;
  if (token.empty()) {
    // A failed read gives up the whole page, so that an empty list can't be mistaken for "nobody
    // was told".
    Result<std::vector<OutboxEntry>> sent = context.notifications.incidentNotifications(detail->incident.id);
    if (!sent) return answerReadFailed(response, sent.error());
    notifications = std::move(*sent);
  }
  // The operators' part: who may act on it, and the silences holding it.
  OperatorPageState operators;
  std::vector<Silence> silences;
  if (token.empty()) {
    // With a token, or without context.actions, the silences stay empty; with a token the operator
    // state also keeps its defaults.
    operators = operatorPageState(context, request);
    if (context.actions) {
      Result<std::vector<Silence>> holding = context.actions->silencesOf(detail->incident.id, context.now());
      if (!holding) return answerReadFailed(response, holding.error());
      silences = std::move(*holding);
    }
  }
  response.setContent(incidentPage(*detail, context.memberDirectory().get(), framesKeptFrom(context),
                                   defaultDownloadFrames, notifications, token, operators, silences, context.now()),
                      htmlType);
}

void serveIncidentsJSON(const RequestContext& context, const HttpRequest& request, HttpResponse& response) {
  Result<IncidentFilter> filter = incidentFilterOf(request);
  if (!filter) return answer(response, 400, filter.error().message);
  filter->marksAt = context.now();
  Result<std::vector<Incident>> found = context.history.incidents(*filter);
  if (!found) return answerReadFailed(response, found.error());
  response.setContent(incidentsJSON(*found, context.memberDirectory().get()), jsonType);
}

// Shares requestedIncident with the page but reads no token and no notifications. The silences are
// those in force now, and stay empty without context.actions.
void serveIncidentJSON(const RequestContext& context, const HttpRequest& request, HttpResponse& response) {
  std::optional<IncidentDetail> detail = requestedIncident(context, request, response, false);
  if (!detail) return;
  std::vector<Silence> silences;
  if (context.actions) {
    Result<std::vector<Silence>> holding = context.actions->silencesOf(detail->incident.id, context.now());
    if (!holding) return answerReadFailed(response, holding.error());
    silences = std::move(*holding);
  }
  response.setContent(incidentJSON(*detail, context.memberDirectory().get(), framesKeptFrom(context), &silences),
                      jsonType);
}

void serveHistoryJSON(const RequestContext& context, const HttpRequest& request, HttpResponse& response) {
  Result<FrameSelection> selection = selectionOf(request, context.now(), largestListing);
  if (!selection) return answer(response, 400, selection.error().message);
  HistoryQuery query;
  query.exchangeId = selection->exchangeId;
  query.sourceMAC = selection->sourceMAC;
  query.label = selection->label;
  // An empty asn, as an unfilled form field sends it, counts as no filter; anything else must
  // parse.
  if (request.hasParam("asn") && !request.paramValue("asn").empty()) {
    query.asn = integerText(request.paramValue("asn"));
    if (!query.asn) return answer(response, 400, "asn is not a number");
  }
  // Only an absent step falls back to hours; an empty one is refused like any other unknown word.
  const std::string step = request.hasParam("step") ? request.paramValue("step") : "hour";
  if (step != "hour" && step != "day") return answer(response, 400, "step is neither hour nor day");
  query.step = step == "day" ? 86400 : 3600;
  // Whole hours or days: the one the window starts in is counted whole.
  query.from = step == "day" ? dayStart(selection->from) : hourStart(selection->from);
  // The end is not rounded, so the last hour or day may be counted in part. A window from 10:20 to
  // 12:30 with hourly steps is counted from 10:00 to 12:30.
  query.to = selection->to;
  Result<std::vector<HistoryPoint>> points = context.history.history(query);
  if (!points) return answerReadFailed(response, points.error());
  // The rounded start goes into the answer, not the one asked for, so that the points and the
  // stated window agree.
  response.setContent(historyJSON(*points, query.from, query.to, query.step), jsonType);
}

}  // namespace ixsentry::receiver
