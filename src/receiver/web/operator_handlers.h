// What signed-in operators do, through the pages' forms and through the API:
// sign in and out, acknowledge and note incidents, add, list and end
// silences. Every change needs a session (401 without one); reading the
// silences needs only what reading any page needs.
#pragma once

#include "receiver/web/operator_view.h"
#include "receiver/web/request_support.h"

namespace ixsentry::receiver {

// GET /signin: the sign-in form (or who is signed in).
void serveSignInPage(const RequestContext& context, const HttpRequest& request, HttpResponse& response);
// POST /signin (form: user, password, next): on success the session cookie
// and 303 to `next`; else the form again, 401.
void signInFromPage(const RequestContext& context, const HttpRequest& request, HttpResponse& response);
// POST /signout: ends the session, 303 to /.
void signOutFromPage(const RequestContext& context, const HttpRequest& request, HttpResponse& response);
// POST /incident/ack?id=N and /incident/note?id=N (form: text): 303 back to
// the incident.
void acknowledgeFromPage(const RequestContext& context, const HttpRequest& request, HttpResponse& response);
void noteFromPage(const RequestContext& context, const HttpRequest& request, HttpResponse& response);
// GET /silences: the silences and, for an operator, the form adding one
// (filled in from exchange, asn, mac and label in the query).
void serveSilencesPage(const RequestContext& context, const HttpRequest& request, HttpResponse& response);
// POST /silences (form: exchange, asn, mac, label, start, end, reason) and
// POST /silences/end?id=N: 303 to /silences.
void addSilenceFromPage(const RequestContext& context, const HttpRequest& request, HttpResponse& response);
void endSilenceFromPage(const RequestContext& context, const HttpRequest& request, HttpResponse& response);

// POST /api/session (form: user, password): {"user", "expires"} and the
// session cookie. DELETE /api/session: signs out.
void signInJSON(const RequestContext& context, const HttpRequest& request, HttpResponse& response);
void signOutJSON(const RequestContext& context, const HttpRequest& request, HttpResponse& response);
// POST /api/incident/ack?id=N; POST /api/incident/note?id=N, the body the
// note's text.
void acknowledgeJSON(const RequestContext& context, const HttpRequest& request, HttpResponse& response);
void noteJSON(const RequestContext& context, const HttpRequest& request, HttpResponse& response);
// GET /api/silences; POST /api/silences (JSON: exchange, asn, mac, label,
// start, end, reason); DELETE /api/silences?id=N ends one.
void serveSilencesJSON(const RequestContext& context, const HttpRequest& request, HttpResponse& response);
void addSilenceJSON(const RequestContext& context, const HttpRequest& request, HttpResponse& response);
void endSilenceJSON(const RequestContext& context, const HttpRequest& request, HttpResponse& response);

// Who reads a page: whether changes are possible and who is signed in.
OperatorPageState operatorPageState(const RequestContext& context, const HttpRequest& request);

}  // namespace ixsentry::receiver
