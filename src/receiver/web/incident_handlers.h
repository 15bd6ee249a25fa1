// The incidents and the history: their pages and their JSON.
#pragma once

#include "receiver/web/request_support.h"

namespace ixsentry::receiver {

// GET /incidents: open incidents first, then resolved ones; filtered by
// exchange, asn, mac, label and state.
void serveIncidentsPage(const RequestContext& context, const HttpRequest& request, HttpResponse& response);
// GET /incident?id=: one incident, its frames per day, events and evidence.
void serveIncidentPage(const RequestContext& context, const HttpRequest& request, HttpResponse& response);
// GET /api/incidents and /api/incident?id=: the same as JSON.
void serveIncidentsJSON(const RequestContext& context, const HttpRequest& request, HttpResponse& response);
void serveIncidentJSON(const RequestContext& context, const HttpRequest& request, HttpResponse& response);
// GET /api/history?exchange=&mac=&asn=&label=&from=&to=&step=hour|day:
// frames per hour or day, by kind and label.
void serveHistoryJSON(const RequestContext& context, const HttpRequest& request, HttpResponse& response);

}  // namespace ixsentry::receiver
