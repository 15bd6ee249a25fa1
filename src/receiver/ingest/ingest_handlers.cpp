#include "receiver/ingest/ingest_handlers.h"

#include "common/log.h"
#include "common/result.h"
#include "exchanges/ip_address.h"
#include "receiver/core/answers.h"
#include "receiver/core/body_digest.h"
#include "receiver/core/text.h"
#include "receiver/ingest/batch_parser.h"
#include "wire/headers.h"

namespace ixsentry::receiver {

namespace {

// An upload from this size on is parsed and stored while no other as large
// is (ParseGate): a daemon's minute of reports or of unknown samples is
// smaller.
constexpr size_t largeUploadBytes = 8 << 20;

// The answer to a refused upload: 413 for one larger than an upload may be,
// 500 for one the receiver could not read, 400 for anything a daemon could
// not have sent.
int rejectionStatus(RejectionCode code) {
  switch (code) {
    case RejectionCode::TooLarge: return 413;
    case RejectionCode::Internal: return 500;
    case RejectionCode::Malformed:
    case RejectionCode::InvalidRecord:
    case RejectionCode::BadPcap: return 400;
  }
  return 500;
}

// The peer as the log and the database show it: an IPv4 peer on an IPv6
// socket as plain IPv4.
std::string peerText(const std::string& remote) {
  const size_t zone = remote.find('%');
  std::optional<IPAddress> address = IPAddress::parse(remote.substr(0, zone));
  if (!address) return remote;
  return zone == std::string::npos ? address->text() : address->text() + remote.substr(zone);
}

void receive(const RequestContext& context, BatchKind kind, const HttpRequest& request, HttpResponse& response) {
  ReceivedBatch batch;
  batch.kind = kind;
  batch.sender = peerText(request.remoteAddress);
  batch.receivedAt = context.now();
  ParseGate::Turn turn =
      context.parseGate ? context.parseGate->enter(request.body.size() >= largeUploadBytes) : ParseGate::Turn();
  if (context.parseGate && !turn) {
    context.metrics.rejected("busy");
    response.setHeader("Retry-After", "5");
    return answer(response, 503, "too many uploads waiting to be read; try again shortly");
  }
  if (kind == BatchKind::KnownBad && request.hasHeader(withheldHeader)) {
    // The count rides beside the body so that the body stays the exact
    // batch form that every receiver reads.
    std::optional<int64_t> withheld = integerText(request.headerValue(withheldHeader));
    if (!withheld || *withheld < 0) {
      context.metrics.rejected("bad-withheld");
      logf("Refused a %v batch from %v: bad %v header", batchKindName(kind), batch.sender, withheldHeader);
      return answer(response, 400, std::string("bad ") + withheldHeader + " header");
    }
    if (*withheld > mostWithheldRecords) {
      context.metrics.rejected("bad-withheld");
      logf("Refused a %v batch from %v: bad %v header", batchKindName(kind), batch.sender, withheldHeader);
      return answer(response, 400,
                    std::string("bad ") + withheldHeader + " header: more than " + std::to_string(mostWithheldRecords) +
                        " records");
    }
    batch.withheld = *withheld;
  }
  BatchReading parsed = kind == BatchKind::KnownBad ? parseKnownBadBatch(request.body) : parseUnknownPcap(request.body);
  if (!parsed) {
    const BatchRejection& rejection = parsed.error();
    context.metrics.rejected(rejectionCodeText(rejection.code));
    logf("Refused a %v batch from %v: %v", batchKindName(kind), batch.sender, rejection.reason);
    return answer(response, rejectionStatus(rejection.code), rejection.reason);
  }
  batch.frames = std::move(*parsed);
  if (std::shared_ptr<const MemberLookup> directory = context.memberDirectory()) {
    for (ReceivedFrame& frame : batch.frames) {
      if (std::optional<MemberInfo> member = directory->byMAC(frame.exchangeId, frame.sourceMAC)) {
        frame.memberAsn = member->asn;
        frame.memberName = std::move(member->name);
      }
    }
  }
  batch.bodyDigest = bodyDigest(request.body);
  Result<StoreOutcome> stored = context.batches.storeBatch(batch);
  if (!stored) {
    context.metrics.storeFailed();
    logf("Could not store a %v batch of %v records from %v: %v", batchKindName(kind), batch.frames.size(), batch.sender,
         stored.error().message);
    return answer(response, 500, "the batch could not be stored");
  }
  if (*stored == StoreOutcome::AlreadyStored) {
    context.metrics.duplicateReceived();
    return answer(response, 200, "already stored " + std::to_string(batch.frames.size()) + " records");
  }
  context.metrics.batchStored(kind, batch.frames.size(), batch.withheld);
  context.metrics.framesStored(batch.frames);
  answer(response, 200, "stored " + std::to_string(batch.frames.size()) + " records");
}

}  // namespace

void receiveKnownBadBatch(const RequestContext& context, const HttpRequest& request, HttpResponse& response) {
  receive(context, BatchKind::KnownBad, request, response);
}

void receiveUnknownSamples(const RequestContext& context, const HttpRequest& request, HttpResponse& response) {
  receive(context, BatchKind::Unknown, request, response);
}

}  // namespace ixsentry::receiver
