// The two endpoints the daemon posts to: POST /strayframes (a JSON batch of
// known-bad records) and POST /strayframes-unknown (a pcap file of unknown
// samples). Each reads the body as it came, whatever its content type says,
// stores the batch whole or not at all, counts it and answers in one line.
#pragma once

#include "receiver/core/request_context.h"
#include "receiver/http/http_message.h"
#include "receiver/ingest/parse_gate.h"

namespace ixsentry::receiver {

// The context's parse gate, when set, turns the uploads at parsing.
// 200 "stored N records" (or "already stored N records" for a body stored
// before); 400 with the reason for a body that is not a batch the daemon
// could have written; 413 for one that holds more or larger frames than an
// upload may; 503 with Retry-After when too many uploads wait to be parsed;
// 500 when the database did not take it (the daemon posts it again later).
// Each may use the request's body up: a JSON batch is read over itself.
void receiveKnownBadBatch(const RequestContext& context, HttpRequest& request, HttpResponse& response);
void receiveUnknownSamples(const RequestContext& context, HttpRequest& request, HttpResponse& response);

}  // namespace ixsentry::receiver
