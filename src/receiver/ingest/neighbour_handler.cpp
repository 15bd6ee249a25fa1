/*
 * Takes a posted sensor minute from the HTTP request to the store and back to a one-line answer.
 * receiveNeighbours waits for its turn at the parse gate and settles who the sender is, then hands
 * the body to receiveNeighbourDocument, which parses it, gathers all the store needs into one
 * NeighbourMinute and stores that in a single call. The PlainAnswer that comes back is both the
 * reply and what the caller's counters go by.
 */
#include "receiver/ingest/neighbour_handler.h"

#include "common/log.h"
#include "exchanges/exchange_table.h"
#include "exchanges/ip_address.h"
#include "receiver/core/answers.h"
#include "receiver/core/body_digest.h"
#include "receiver/ingest/parse_gate.h"
#include "wire/neighbour_document.h"

namespace ixsentry::receiver {

PlainAnswer receiveNeighbourDocument(NeighbourStore& store, const MemberLookup* members,
                                     const neighbours::JudgementSettings& settings, const std::string& sender,
                                     int64_t receivedAt, std::string_view body) {
  Result<NeighbourDocument> document = readNeighbourDocument(body);
  if (!document) return {400, document.error().message};
  // The minute is kept under its exchange LAN: a sensor on an interface
  // outside every known exchange has nothing to be judged against.
  if (document->exchange <= noExchangeLAN) {
    return {400, "exchange " + std::to_string(document->exchange) + " is no exchange LAN id"};
  }
  NeighbourMinute minute;
  minute.sender = sender;
  minute.receivedAt = receivedAt;
  minute.bodyDigest = bodyDigest(body);
  if (members != nullptr) minute.plan = members->addressPlan(document->exchange);
  minute.settings = settings;
  // Moved only once the plan has been looked up by the document's exchange; from here on the
  // document is read through `stored`.
  minute.document = std::move(*document);
  const NeighbourDocument& stored = minute.document;
  Result<NeighbourStoreOutcome> outcome = store.storeNeighbourMinute(minute);
  if (!outcome) {
    logf("Could not store a minute of %v from %v: %v", stored.interfaceName, sender, outcome.error().message);
    return {500, "the minute could not be stored"};
  }
  if (outcome->outcome == StoreOutcome::AlreadyStored)
    return {200, "already stored the minute of " + stored.interfaceName};
  std::string text = "stored the minute of " + stored.interfaceName + ": " + std::to_string(stored.claims.size()) +
                     " claims, " + std::to_string(stored.queries.size()) + " queries";
  // Without a plan nothing was judged, so the text ends at the queries rather than claiming "0
  // findings".
  if (minute.plan) text += ", " + std::to_string(outcome->findings) + " findings";
  return {200, std::move(text)};
}

void receiveNeighbours(const RequestContext& context, const HttpRequest& request, HttpResponse& response) {
  if (context.neighbourStore == nullptr) return answer(response, 404, "not found");
  // Held until the function returns, so the turn covers storing as well as parsing. A context
  // without a gate gives an empty Turn too, which is why the refusal below tests the gate as well.
  ParseGate::Turn turn = context.parseGate ? context.parseGate->enter() : ParseGate::Turn();
  if (context.parseGate && !turn) {
    context.metrics.rejected("busy");
    response.setHeader("Retry-After", "5");
    return answer(response, 503, "too many uploads waiting to be read; try again shortly");
  }
  const std::optional<IPAddress> peer = IPAddress::parse(request.remoteAddress);
  const std::string sender = peer ? peer->text() : request.remoteAddress;
  // Keeps this directory alive for the whole call, since receiveNeighbourDocument gets only the
  // bare pointer.
  const std::shared_ptr<const MemberLookup> members = context.memberDirectory();
  static const neighbours::JudgementSettings defaults;
  const PlainAnswer answered = receiveNeighbourDocument(
      *context.neighbourStore, members.get(), context.neighbourSettings ? *context.neighbourSettings : defaults, sender,
      context.now(), request.body);
  if (answered.status == 400) {
    context.metrics.rejected("malformed");
    logf("Refused a minute of neighbours from %v: %v", sender, answered.text);
  } else if (answered.status == 500) {
    context.metrics.storeFailed();
  } else if (answered.text.starts_with("already")) {
    // Told apart by the first word of the 200 text: a new minute's answer begins with "stored".
    // Rewording either answer in receiveNeighbourDocument changes what is counted here.
    context.metrics.duplicateReceived();
  }
  answer(response, answered.status, answered.text);
}

}  // namespace ixsentry::receiver
