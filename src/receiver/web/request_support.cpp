/*
 * Turns query parameters into the typed selections and filters the store is asked with.
 * selectionOf and incidentFilterOf start from defaults, overwrite a field for each parameter
 * given, and stop at the first unusable one with a reason the caller can send back. requestedFrame
 * goes further: it reads the frame as well and writes the error answer itself, so that its caller
 * has only to return when it gets nothing.
 */
#include "receiver/web/request_support.h"

#include <chrono>

#include "common/duration_text.h"
#include "decoder/mac_text.h"
#include "receiver/web/html_view.h"
#include "wire/rfc3339_time.h"

namespace ixsentry::receiver {

namespace {

constexpr int64_t defaultWindowSeconds = 24 * 3600;

// A time in a query: Unix seconds, or an RFC 3339 time.
std::optional<int64_t> timeParameter(const std::string& text) {
  // The plain number is tried first; an RFC 3339 time has dashes and colons, so it falls through
  // to the second form.
  if (std::optional<int64_t> seconds = integerText(text)) return seconds;
  if (Result<CaptureTime> when = parseRFC3339(text)) return when->unixSeconds;
  return std::nullopt;
}

}  // namespace

Result<FrameSelection> selectionOf(const HttpRequest& request, int64_t now, int64_t largest) {
  FrameSelection selection;
  // With now at 100000 the default window runs from 13600 to 100001. The extra second at the end
  // keeps records stamped in the current second inside the window even where the end is exclusive.
  selection.from = now - defaultWindowSeconds;
  selection.to = now + 1;
  // Capped by the caller's largest: with a largest of 500 the default is 500, not 1000.
  selection.limit = std::min<int64_t>(1000, largest);
  // The pages' presets: the last hour, day, week, 30 days or year up to now.
  if (request.hasParam("last")) {
    std::optional<std::chrono::seconds> last = parseDuration(request.paramValue("last"), DurationForm::CountAndUnit);
    if (!last) return fail("last is not a duration such as 1h or 30d");
    // Moves only the start: last=1h at 100000 gives 96400. As from is read afterwards, an explicit
    // from wins over last, though a malformed last is still refused.
    selection.from = now - last->count();
  }
  if (request.hasParam("from")) {
    std::optional<int64_t> from = timeParameter(request.paramValue("from"));
    if (!from) return fail("from is not a time");
    selection.from = *from;
  }
  if (request.hasParam("to")) {
    std::optional<int64_t> to = timeParameter(request.paramValue("to"));
    if (!to) return fail("to is not a time");
    selection.to = *to;
  }
  // The pages' window form sends an empty exchange field for every exchange.
  if (request.hasParam("exchange") && !request.paramValue("exchange").empty()) {
    std::optional<int64_t> exchange = integerText(request.paramValue("exchange"));
    if (!exchange) return fail("exchange is not a number");
    selection.exchangeId = exchange;
  }
  // Unlike exchange and label, an empty mac is not taken as left out here; it is checked like any
  // other value.
  if (request.hasParam("mac")) {
    std::string mac = request.paramValue("mac");
    if (!isMACText(mac)) return fail("mac is not a lower-case MAC address");
    selection.sourceMAC = mac;
  }
  if (request.hasParam("label") && !request.paramValue("label").empty()) {
    selection.label = request.paramValue("label");
  }
  if (request.hasParam("kind")) {
    std::string kind = request.paramValue("kind");
    // Compared with the names batchKindName gives, so the query uses the same words. The refusal
    // below spells them out by hand and has to follow if they change.
    if (kind == batchKindName(BatchKind::KnownBad))
      selection.kind = BatchKind::KnownBad;
    else if (kind == batchKindName(BatchKind::Unknown))
      selection.kind = BatchKind::Unknown;
    else
      return fail("kind is neither known-bad nor unknown");
  }
  if (request.hasParam("limit")) {
    std::optional<int64_t> limit = integerText(request.paramValue("limit"));
    // The empty case is tested first, which makes the two dereferences valid. Both ends are
    // allowed: with a largest of 1000, 1 and 1000 pass while 0 and 1001 are refused.
    if (!limit || *limit < 1 || *limit > largest) {
      return fail("limit is not a number from 1 to " + std::to_string(largest));
    }
    selection.limit = *limit;
  }
  return selection;
}

Result<IncidentFilter> incidentFilterOf(const HttpRequest& request) {
  IncidentFilter filter;
  // The pages' filter form sends empty fields for "any".
  const auto given = [&request](const char* name) {
    return request.hasParam(name) && !request.paramValue(name).empty();
  };
  if (given("exchange")) {
    // Parsed straight into the filter, where an empty field means "any". The check that follows is
    // what keeps a malformed number from widening the search to every exchange.
    filter.exchangeId = integerText(request.paramValue("exchange"));
    if (!filter.exchangeId) return fail("exchange is not a number");
  }
  if (given("asn")) {
    filter.asn = integerText(request.paramValue("asn"));
    if (!filter.asn) return fail("asn is not a number");
  }
  if (given("mac")) {
    std::string mac = request.paramValue("mac");
    if (!isMACText(mac)) return fail("mac is not a lower-case MAC address");
    filter.sourceMAC = mac;
  }
  if (given("label")) filter.label = request.paramValue("label");
  if (given("state")) {
    filter.state = incidentStateNamed(request.paramValue("state"));
    if (!filter.state) return fail("state is neither open nor resolved");
  }
  // Tests hasParam rather than given, so an empty limit is checked as a number. Without the
  // parameter the filter keeps its own default limit.
  if (request.hasParam("limit")) {
    std::optional<int64_t> limit = integerText(request.paramValue("limit"));
    if (!limit || *limit < 1 || *limit > largestListing) {
      return fail("limit is not a number from 1 to " + std::to_string(largestListing));
    }
    filter.limit = *limit;
  }
  return filter;
}

// Returns the frame, or nothing once an error answer has been written to the response. `missing`
// affects only the form of the 404: a plain line or an HTML page.
std::optional<StoredFrame> requestedFrame(const RequestContext& context, const HttpRequest& request,
                                          HttpResponse& response, MissingFrame missing) {
  std::optional<int64_t> id = request.hasParam("id") ? integerText(request.paramValue("id")) : std::nullopt;
  if (!id) {
    answer(response, 400, "id is not a number");
    return std::nullopt;
  }
  Result<std::optional<StoredFrame>> frame = context.history.frame(*id);
  // Two layers are told apart: a failed Result means the read went wrong, an empty optional inside
  // a good one means there is no such frame. The outer one must be checked before it is
  // dereferenced.
  if (!frame) {
    answerReadFailed(response, frame.error());
    return std::nullopt;
  }
  if (!*frame) {
    if (missing == MissingFrame::PlainText) {
      answer(response, 404, "no such frame");
    } else {
      response.status = 404;
      response.setContent(messagePage("No such frame", "There is no frame with this number."),
                          "text/html; charset=utf-8");
    }
  }
  // The not-found branch also ends here: the optional is empty then, so the caller gets nothing,
  // as after the other errors.
  return std::move(*frame);
}

}  // namespace ixsentry::receiver
