#include "receiver/ingest/ingest_handlers.h"

#include <map>
#include <span>
#include <string_view>

#include "common/log.h"
#include "common/result.h"
#include "common/shelf.h"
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

// A JSON batch this large is stored a chunk of records at a time as it is
// read, inside its transaction (BatchWriter::storeBatchInChunks): its
// records all at once would hold several times its body (a record of a
// small frame takes a few hundred bytes parsed, beside its 260 in the
// body). The daemon posts bodies of at most 4 MB, which are read whole
// before the store's turn and so hold it no longer than storing does.
constexpr size_t chunkedBodyBytes = largeUploadBytes;
constexpr size_t recordsPerChunk = 2000;

// A batch's list of frames, emptied, waits on a shelf of this many for the
// next batch: taken afresh, its megabytes had been faulted in again for
// every batch. Lists with room for up to largestShelvedFrames frames are
// kept (a daemon's body of 4 MB reserves room for 32,768, 6.5 MB, of which
// its frames fill what they take).
constexpr size_t shelvedFrameLists = 2;
constexpr size_t largestShelvedFrames = 1 << 16;

Shelf<std::vector<ReceivedFrame>>& frameListShelf() {
  static Shelf<std::vector<ReceivedFrame>> shelf(shelvedFrameLists);
  return shelf;
}

void shelveFrameList(std::vector<ReceivedFrame>& frames) {
  if (frames.capacity() > largestShelvedFrames) return;
  frames.clear();
  frameListShelf().put(std::move(frames));
}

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

void attributeMembers(const MemberLookup* directory, std::span<ReceivedFrame> frames) {
  if (!directory) return;
  for (ReceivedFrame& frame : frames) {
    if (std::optional<MemberInfo> member = directory->byMAC(frame.exchangeId, frame.sourceMAC)) {
      frame.memberAsn = member->asn;
      frame.memberName = std::move(member->name);
    }
  }
}

void countFrames(Metrics::FrameCounts& counts, std::span<const ReceivedFrame> frames) {
  // Counted against the frames' own labels first: a batch holds a handful of
  // (exchange, label) pairs over thousands of frames, and a label is copied
  // once per pair rather than once per frame.
  std::map<std::pair<int64_t, std::string_view>, int64_t> byLabel;
  for (const ReceivedFrame& frame : frames) byLabel[{frame.exchangeId, frame.label}] += 1;
  for (const auto& [key, count] : byLabel) counts[{key.first, std::string(key.second)}] += count;
}

void refuseBatch(const RequestContext& context, const ReceivedBatch& batch, const BatchRejection& rejection,
                 HttpResponse& response) {
  context.metrics.rejected(rejectionCodeText(rejection.code));
  logf("Refused a %v batch from %v: %v", batchKindName(batch.kind), batch.sender, rejection.reason);
  answer(response, rejectionStatus(rejection.code), rejection.reason);
}

// What storing a batch of `records` records came to, answered.
void answerStored(const RequestContext& context, const ReceivedBatch& batch, size_t records,
                  const Metrics::FrameCounts& counts, const Result<StoreOutcome>& stored, HttpResponse& response) {
  if (!stored) {
    context.metrics.storeFailed();
    logf("Could not store a %v batch of %v records from %v: %v", batchKindName(batch.kind), records, batch.sender,
         stored.error().message);
    return answer(response, 500, "the batch could not be stored");
  }
  if (*stored == StoreOutcome::AlreadyStored) {
    context.metrics.duplicateReceived();
    return answer(response, 200, "already stored " + std::to_string(records) + " records");
  }
  context.metrics.batchStored(batch.kind, records, batch.withheld);
  context.metrics.framesStored(counts);
  answer(response, 200, "stored " + std::to_string(records) + " records");
}

// A large JSON batch, read and stored a chunk at a time. Its digest is
// checked first: a body stored before is not read again.
void storeInChunks(const RequestContext& context, const HttpRequest& request, ReceivedBatch& batch,
                   HttpResponse& response) {
  batch.bodyDigest = bodyDigest(request.body);
  const std::shared_ptr<const MemberLookup> directory = context.memberDirectory();
  std::optional<BatchRejection> refused;
  Metrics::FrameCounts counts;
  size_t records = 0;
  Result<StoreOutcome> stored =
      context.batches.storeBatchInChunks(batch, [&](const BatchWriter::FrameSink& sink) -> Result<void> {
        Result<void> sunk;
        refused = readKnownBadBatch(request.body, request.body.capacity(), recordsPerChunk,
                                    [&](std::vector<ReceivedFrame>& chunk) {
                                      // Past a chunk that could not be stored, the rest is only read.
                                      if (!sunk) return;
                                      attributeMembers(directory.get(), chunk);
                                      sunk = sink(chunk);
                                      countFrames(counts, chunk);
                                      records += chunk.size();
                                    });
        if (refused) return fail(refused->reason);
        return sunk;
      });
  if (refused) return refuseBatch(context, batch, *refused, response);
  if (stored && *stored == StoreOutcome::AlreadyStored) {
    context.metrics.duplicateReceived();
    return answer(response, 200, "already stored this batch");
  }
  answerStored(context, batch, records, counts, stored, response);
}

void receive(const RequestContext& context, BatchKind kind, HttpRequest& request, HttpResponse& response) {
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
  if (kind == BatchKind::KnownBad && request.body.size() >= chunkedBodyBytes) {
    return storeInChunks(context, request, batch, response);
  }
  // The digest is of the body as posted: a JSON batch is read over itself
  // (its frames decoded where their text lay, so none is copied out of it).
  batch.bodyDigest = bodyDigest(request.body);
  std::string& body = request.body;
  BatchReading parsed = kind == BatchKind::KnownBad
                            ? parseKnownBadBatchInPlace(std::span<char>(body.data(), body.size()), body.capacity(),
                                                        frameListShelf().take().value_or(std::vector<ReceivedFrame>()))
                            : parseUnknownPcap(body);
  if (!parsed) return refuseBatch(context, batch, parsed.error(), response);
  batch.frames = std::move(*parsed);
  attributeMembers(context.memberDirectory().get(), batch.frames);
  Result<StoreOutcome> stored = context.batches.storeBatch(batch);
  Metrics::FrameCounts counts;
  if (stored && *stored == StoreOutcome::Stored) countFrames(counts, batch.frames);
  answerStored(context, batch, batch.frames.size(), counts, stored, response);
  if (kind == BatchKind::KnownBad) shelveFrameList(batch.frames);
}

}  // namespace

void receiveKnownBadBatch(const RequestContext& context, HttpRequest& request, HttpResponse& response) {
  receive(context, BatchKind::KnownBad, request, response);
}

void receiveUnknownSamples(const RequestContext& context, HttpRequest& request, HttpResponse& response) {
  receive(context, BatchKind::Unknown, request, response);
}

}  // namespace ixsentry::receiver
