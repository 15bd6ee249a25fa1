/*
 * Lists stored quarantine runs as a page, for one AS number or for all of them.
 * serveQuarantinePage checks the query and writes the response; quarantinePage in between reads
 * the store and builds a PageAnswer without touching the request or response. The status of that
 * answer tells whether its body is HTML or a short plain reason.
 */
#include "receiver/web/quarantine_page.h"

#include <kainjow/mustache.hpp>

#include "common/log.h"
#include "receiver/web/display_text.h"
#include "receiver/web/html_view.h"
#include "receiver/web/page_rendering.h"
#include "receiver/web/web_files.h"

namespace ixsentry::receiver {
namespace {

using Data = kainjow::mustache::data;

// renderInLayout parses the template on each call and sets no title, so values must already hold
// one.
std::string renderPage(Data& values) { return renderInLayout(web_files::quarantineTemplate, values); }

}  // namespace

PageAnswer quarantinePage(QuarantineRunStore& store, std::optional<int64_t> asn, int64_t now) {
  Result<std::vector<StoredQuarantineRun>> runs = store.quarantineRuns(asn, quarantineRunsListed);
  if (!runs) {
    // The cause goes to the log; the reader gets a fixed sentence.
    logf("Could not read quarantine runs: %v", runs.error().message);
    return {500, "the database could not be read"};
  }
  Data values;
  values.set("title", asn ? "Quarantine runs of AS" + std::to_string(*asn) : std::string("Quarantine runs"));
  Data rows(Data::type::list);
  for (const StoredQuarantineRun& stored : *runs) {
    const QuarantineRun& run = stored.run;
    Data row;
    row.set("received", timeValue(run.receivedAt, now));
    row.set("asn", run.asn ? std::to_string(*run.asn) : std::string());
    row.set("has_asn", run.asn ? Data(Data::type::bool_true) : Data(Data::type::bool_false));
    row.set("member", run.memberName);
    row.set("verdict", run.verdict);
    row.set("profile", run.profile);
    row.set("start", run.start);
    row.set("end", run.end);
    row.set("frames", std::to_string(run.frames));
    row.set("broken", run.brokenChecks);
    row.set("sender", run.sender);
    // Appending copies the row, so all its fields must be set before this.
    rows.push_back(row);
  }
  values.set("runs", rows);
  // An empty list renders nothing, so this flag gives the template something to test when there
  // are no runs.
  values.set("none", runs->empty() ? Data(Data::type::bool_true) : Data(Data::type::bool_false));
  return {200, renderPage(values)};
}

void serveQuarantinePage(const RequestContext& context, const HttpRequest& request, HttpResponse& response) {
  std::optional<int64_t> asn;
  if (request.hasParam("asn")) {
    asn = integerText(request.paramValue("asn"));
    // Zero and negative numbers are refused like text that is no number; leaving asn out is the
    // way to ask for every member.
    if (!asn || *asn <= 0) return answer(response, 400, "asn is not a number");
  }
  const PageAnswer page = quarantinePage(context.quarantineRuns, asn, context.now());
  if (page.status != 200) return answer(response, page.status, page.body);
  response.setContent(page.body, "text/html; charset=utf-8");
}

}  // namespace ixsentry::receiver
