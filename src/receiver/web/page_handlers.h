// The pages a person reads in a browser, and the script and style sheet they
// load.
#pragma once

#include "receiver/web/request_support.h"

namespace ixsentry::receiver {

// GET /: the offenders of the window, one table per exchange LAN.
void serveOverviewPage(const RequestContext& context, const HttpRequest& request, HttpResponse& response);
// GET /member?asn=: the offenders the member export gives one member.
void serveMemberPage(const RequestContext& context, const HttpRequest& request, HttpResponse& response);
// GET /mac?mac=: the frames of one source MAC.
void serveMACPage(const RequestContext& context, const HttpRequest& request, HttpResponse& response);
// GET /frame?id=: one frame, its layers and bytes.
void serveFramePage(const RequestContext& context, const HttpRequest& request, HttpResponse& response);
// GET /view.js and /view.css.
void serveViewScript(const HttpRequest& request, HttpResponse& response);
void serveViewStyle(const HttpRequest& request, HttpResponse& response);

}  // namespace ixsentry::receiver
