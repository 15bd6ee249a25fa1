// What the page, API and metrics handlers share: the query parameters they
// understand and the stored frame an `id` names.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "receiver/core/answers.h"
#include "receiver/core/request_context.h"
#include "receiver/core/text.h"
#include "receiver/http/http_message.h"
#include "receiver/store/history_reader.h"
#include "receiver/web/evidence_links.h"

namespace ixsentry::receiver {

// Listing limits: how many rows a page or JSON listing, and how many frames a
// pcap download, may ask for.
inline constexpr int64_t largestListing = 10000;
inline constexpr int64_t largestDownload = 100000;

// The selection a listing, MAC page or download asks for with from, to,
// exchange, mac, kind and limit; by default the last 24 hours up to `now`,
// 1000 rows. The error is the 400 answer's text for an unusable parameter.
Result<FrameSelection> selectionOf(const HttpRequest& request, int64_t now, int64_t largest);

// The incidents a listing asks for with exchange, asn, mac, label, state and
// limit. The error is the 400 answer's text.
Result<IncidentFilter> incidentFilterOf(const HttpRequest& request);

// How a handler answers when no frame has the requested id.
enum class MissingFrame { PlainText, Page };

// The stored frame the request's `id` parameter names. Without one the
// answer is given: 400 when id is missing or not a number, 404 when no frame
// has it, 500 when the database read failed.
std::optional<StoredFrame> requestedFrame(const RequestContext& context, const HttpRequest& request,
                                          HttpResponse& response, MissingFrame missing);

}  // namespace ixsentry::receiver
