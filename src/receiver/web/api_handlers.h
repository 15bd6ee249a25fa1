// The read-only JSON API and the pcap downloads.
#pragma once

#include "receiver/web/request_support.h"

namespace ixsentry::receiver {

// GET /api/offenders: the offenders of the window by exchange LAN; ?asn=
// keeps those the member export gives to that member.
void serveOffendersJSON(const RequestContext& context, const HttpRequest& request, HttpResponse& response);
// GET /api/frames: the frames the selection covers, without their bytes.
void serveFramesJSON(const RequestContext& context, const HttpRequest& request, HttpResponse& response);
// GET /api/frame?id=: one frame with its bytes and decoded layers.
void serveFrameJSON(const RequestContext& context, const HttpRequest& request, HttpResponse& response);
// GET /api/pcap: one frame (?id=) or the frames a selection covers, as a
// pcap file.
void servePcapDownload(const RequestContext& context, const HttpRequest& request, HttpResponse& response);

}  // namespace ixsentry::receiver
