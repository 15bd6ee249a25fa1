// POST /neighbours: one minute of what an address-resolution sensor
// (ixsentry-arpnd) saw on one exchange interface, as wire/'s neighbour
// document. It is read strictly, stored once by its body's digest, counted
// into its hour and judged against the member export's plan of its LAN in
// one transaction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "neighbours/judgement.h"
#include "receiver/core/member_lookup.h"
#include "receiver/core/request_context.h"
#include "receiver/http/http_message.h"
#include "receiver/ingest/quarantine_handler.h"  // PlainAnswer
#include "receiver/store/neighbour_store.h"

namespace ixsentry::receiver {

// 200 "stored the minute of eth1: 12 claims, 3 queries, 2 findings" (or
// "already stored the minute of eth1" for a body stored before); 400 with
// the reason for a body that is not a sensor's minute, storing nothing; 500
// when the database did not take it. `members` may be null (no export: the
// minute is counted, not judged).
PlainAnswer receiveNeighbourDocument(NeighbourStore& store, const MemberLookup* members,
                                     const neighbours::JudgementSettings& settings, const std::string& sender,
                                     int64_t receivedAt, std::string_view body);

// The context's parse gate turns these uploads too; 503 with Retry-After
// when too many wait to be parsed, 404 where the receiver keeps no
// neighbour store.
void receiveNeighbours(const RequestContext& context, const HttpRequest& request, HttpResponse& response);

}  // namespace ixsentry::receiver
