/*
 * Turns a posted quarantine report into a QuarantineRun and stores it. receiveQuarantineRun
 * supplies the sender, the time and the body from the request, receiveQuarantineReport has
 * readReport check and unpack the body, and the result of the store decides the answer. Unlike the
 * other uploads it takes no turn at the parse gate.
 */
#include "receiver/ingest/quarantine_handler.h"

#include "common/log.h"
#include "exchanges/ip_address.h"
#include "receiver/core/answers.h"
#include "receiver/core/text.h"
#include "wire/quarantine_run_document.h"

namespace ixsentry::receiver {
namespace {

// The run as the store lists it, or the reason the body is not a run's
// document; the body is kept whole.
Result<QuarantineRun> readReport(std::string_view body) {
  // The reader's error is handed up unchanged and becomes the text of the 400 answer.
  Result<QuarantineRunSummary> summary = readQuarantineRunDocument(body);
  if (!summary) return std::unexpected(summary.error());
  QuarantineRun run;
  run.asn = summary->asn;
  run.memberName = std::move(summary->memberName);
  run.verdict = std::move(summary->verdict);
  run.profile = std::move(summary->profile);
  run.start = std::move(summary->start);
  run.end = std::move(summary->end);
  run.frames = summary->frames;
  run.brokenChecks = std::move(summary->brokenChecks);
  // The body is only a view of the request's memory, so the run takes a copy of its own.
  run.report = std::string(body);
  return run;
}

}  // namespace

PlainAnswer receiveQuarantineReport(QuarantineRunStore& store, const std::string& sender, int64_t receivedAt,
                                    std::string_view body) {
  Result<QuarantineRun> run = readReport(body);
  if (!run) return {400, run.error().message};
  // Sender and time come from the receiver's side, not from anything the report says.
  run->sender = sender;
  run->receivedAt = receivedAt;
  if (Result<void> stored = store.storeQuarantineRun(*run); !stored) {
    logf("Could not store a quarantine run from %v: %v", sender, stored.error().message);
    return {500, "the quarantine run could not be stored"};
  }
  return {200, "stored the quarantine run"};
}

void receiveQuarantineRun(const RequestContext& context, const HttpRequest& request, HttpResponse& response) {
  const std::optional<IPAddress> peer = IPAddress::parse(request.remoteAddress);
  const PlainAnswer answered = receiveQuarantineReport(
      context.quarantineRuns, peer ? peer->text() : request.remoteAddress, context.now(), request.body);
  // A 500 was already logged with its cause where the store failed, so only refusals are logged
  // here.
  if (answered.status == 400) logf("Refused a quarantine run: %v", answered.text);
  answer(response, answered.status, answered.text);
}

}  // namespace ixsentry::receiver
