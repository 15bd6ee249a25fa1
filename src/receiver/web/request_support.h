// What the page, API and metrics handlers share: the receiver's parts they
// read, the plain-text answer, the query parameters they understand and the
// stored frame an `id` names.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "receiver/http/http_message.h"
#include "receiver/members/member_directory.h"
#include "receiver/store/store.h"
#include "receiver/web/evidence_links.h"
#include "receiver/web/metrics.h"

namespace ixsentry::receiver {

struct WebContext {
  Store& store;
  Metrics& metrics;
  // Member attribution; null or empty for none.
  const MemberDirectoryHolder* members = nullptr;
  // Unix seconds now.
  std::function<int64_t()> now;
  // How long frames are kept (--keep-days): pages say when an incident's
  // frames have expired.
  int keepDays = 30;
  // Evidence links; null when the receiver gives none.
  const EvidenceLinks* evidence = nullptr;

  // The member export as it is now (null without one).
  std::shared_ptr<const MemberDirectory> memberDirectory() const { return members ? members->current() : nullptr; }
};

// A one-line plain-text answer.
void answer(HttpResponse& response, int status, std::string_view text);
// The 500 for a database read that failed; the reason goes to the log only.
void answerReadFailed(HttpResponse& response, const Error& error);

// A whole decimal number, nothing around it.
std::optional<int64_t> integerText(std::string_view text);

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
std::optional<StoredFrame> requestedFrame(const WebContext& context, const HttpRequest& request, HttpResponse& response,
                                          MissingFrame missing);

}  // namespace ixsentry::receiver
