// POST /quarantine-runs: the JSON report of an ixsentry-quarantine run
// (--post URL). The report is checked for the fields the page lists and
// stored whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "receiver/ingest/ingest_handlers.h"
#include "receiver/store/quarantine_runs.h"

namespace ixsentry::receiver {

struct PlainAnswer {
  int status = 200;
  std::string text;
};

// 200 "stored the quarantine run"; 400 with the reason for a body that is not
// a quarantine report; 500 when the database did not take it.
PlainAnswer receiveQuarantineReport(QuarantineRunStore& store, const std::string& sender, int64_t receivedAt,
                                    std::string_view body);

void receiveQuarantineRun(const RequestContext& context, const HttpRequest& request, HttpResponse& response);

}  // namespace ixsentry::receiver
