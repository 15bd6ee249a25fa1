/*
 * Answers the read-only API requests: query parameters become a selection, context.history reads
 * the rows, and the JSON or pcap builders write them out. A handler returns at the first failure
 * with the response already filled in, 400 for a bad parameter and answerReadFailed for a failed
 * read. Downloads of more than one frame ask the store for one frame past the limit, so that they
 * can tell the client about a cut without counting what the store holds.
 */
#include "receiver/web/api_handlers.h"

#include <algorithm>
#include <iterator>
#include <tuple>

#include "decoder/mac_text.h"
#include "receiver/web/api_json.h"
#include "receiver/web/display_text.h"

namespace ixsentry::receiver {

namespace {

constexpr const char* jsonType = "application/json";

// The frames of incident `incident=`: its label from each of its MACs (or
// from the one `mac=` names), from its first frame to its last, oldest
// first, at most `limit=` of them and one more to tell that the limit cut
// them short. The selection is made from the incident alone, so a link that
// opens this download opens no other frames. Without frames the answer is
// given.
std::optional<std::vector<StoredFrame>> incidentFrames(const RequestContext& context, const HttpRequest& request,
                                                       HttpResponse& response, int64_t& limit) {
  std::optional<int64_t> id = integerText(request.paramValue("incident"));
  if (!id) {
    answer(response, 400, "incident is not a number");
    return std::nullopt;
  }
  std::optional<std::string> onlyMAC;
  if (request.hasParam("mac")) {
    onlyMAC = request.paramValue("mac");
    if (!isMACText(*onlyMAC)) {
      answer(response, 400, "mac is not a lower-case MAC address");
      return std::nullopt;
    }
  }
  limit = 1000;
  // A limit outside the range is refused, not clamped: limit=0 gets a 400. The caller may use
  // `limit` only when frames are returned.
  if (request.hasParam("limit")) {
    std::optional<int64_t> asked = integerText(request.paramValue("limit"));
    if (!asked || *asked < 1 || *asked > largestDownload) {
      answer(response, 400, "limit is not a number from 1 to " + std::to_string(largestDownload));
      return std::nullopt;
    }
    limit = *asked;
  }
  Result<std::optional<IncidentDetail>> found = context.history.incident(*id);
  if (!found) {
    answerReadFailed(response, found.error());
    return std::nullopt;
  }
  // Two levels of absence: the Result is false when the read failed, the optional inside it is
  // empty when there is no incident with that id.
  if (!*found) {
    answer(response, 404, "no such incident");
    return std::nullopt;
  }
  std::vector<std::string> macs = (*found)->sourceMACs;
  // mac= can only narrow the incident's own MACs. One that the incident does not have empties the
  // list and ends in the 404 below, so it never reaches the store.
  if (onlyMAC) std::erase_if(macs, [&](const std::string& mac) { return mac != *onlyMAC; });
  if (macs.empty()) {
    answer(response, 404, "the incident has no frames from that MAC");
    return std::nullopt;
  }
  const Incident& incident = (*found)->incident;
  // This is the other overload, taking an incident and a limit, not a recursive call. Its
  // selection is reused for each MAC with only sourceMAC changed.
  FrameSelection selection = incidentFrames(incident, limit + 1);
  std::vector<StoredFrame> frames;
  // Each MAC is asked for up to limit + 1 frames, since one MAC alone may fill the answer. With
  // three MACs and a limit of 1000, as many as 3003 frames are gathered before the cut below.
  for (const std::string& mac : macs) {
    selection.sourceMAC = mac;
    Result<std::vector<StoredFrame>> selected = context.history.frameContents(selection);
    if (!selected) {
      answerReadFailed(response, selected.error());
      return std::nullopt;
    }
    std::ranges::move(*selected, std::back_inserter(frames));
  }
  // The frames were gathered MAC by MAC, so they are put in one time order here. The id settles
  // equal capture times, which keeps the order, and so the cut, the same from one request to the
  // next.
  const auto captured = [](const StoredFrame& frame) {
    return std::tuple(frame.summary.captured.unixSeconds, frame.summary.captured.nanoseconds, frame.summary.id);
  };
  std::ranges::sort(frames, {}, captured);
  // One frame over the limit is left in on purpose: servePcapDownload takes it as the sign of a
  // cut and drops it.
  if (static_cast<int64_t>(frames.size()) > limit + 1) frames.resize(limit + 1);
  return frames;
}

}  // namespace

void serveOffendersJSON(const RequestContext& context, const HttpRequest& request, HttpResponse& response) {
  Result<FrameSelection> selection = selectionOf(request, context.now(), largestListing);
  if (!selection) return answer(response, 400, selection.error().message);
  Result<std::vector<Offender>> offenders =
      context.history.offenders(selection->exchangeId, selection->from, selection->to);
  if (!offenders) return answerReadFailed(response, offenders.error());
  // One directory serves both the asn filter and the written answer, so the two agree on who owns
  // a MAC, and the shared pointer keeps it alive until the answer is written.
  std::shared_ptr<const MemberLookup> directory = context.memberDirectory();
  if (request.hasParam("asn")) {
    std::optional<int64_t> asn = integerText(request.paramValue("asn"));
    if (!asn) return answer(response, 400, "asn is not a number");
    // The filter runs on the rows already read. An offender without a known member is dropped too,
    // so with no export loaded any asn= gives an empty list.
    std::erase_if(*offenders, [&](const Offender& offender) {
      std::optional<MemberInfo> info = memberOf(directory.get(), offender.exchangeId, offender.sourceMAC);
      return !info || info->asn != *asn;
    });
  }
  response.setContent(offendersJSON(*offenders, selection->from, selection->to, directory.get()), jsonType);
}

void serveFramesJSON(const RequestContext& context, const HttpRequest& request, HttpResponse& response) {
  Result<FrameSelection> selection = selectionOf(request, context.now(), largestListing);
  if (!selection) return answer(response, 400, selection.error().message);
  Result<std::vector<FrameSummary>> frames = context.history.frames(*selection);
  if (!frames) return answerReadFailed(response, frames.error());
  // The temporary shared pointer lives until the end of this whole statement, so the raw pointer
  // stays valid while the JSON is built.
  response.setContent(frameSummariesJSON(*frames, context.memberDirectory().get()), jsonType);
}

void serveFrameJSON(const RequestContext& context, const HttpRequest& request, HttpResponse& response) {
  std::optional<StoredFrame> frame = requestedFrame(context, request, response, MissingFrame::PlainText);
  // requestedFrame has already written the answer when it returns nothing.
  if (!frame) return;
  response.setContent(frameJSON(*frame, context.memberDirectory().get()), jsonType);
}

void servePcapDownload(const RequestContext& context, const HttpRequest& request, HttpResponse& response) {
  std::vector<StoredFrame> frames;
  // An incident's frames first: an evidence token opens this download for
  // `incident=` alone, whatever else the query holds.
  if (request.hasParam("incident")) {
    int64_t limit = 0;
    std::optional<std::vector<StoredFrame>> selected = incidentFrames(context, request, response, limit);
    if (!selected) return;
    frames = std::move(*selected);
    // With limit=1000, 1001 frames mean a cut: the latest is dropped and the header says 1000.
    // Exactly 1000 frames set no header.
    if (static_cast<int64_t>(frames.size()) > limit) {
      frames.pop_back();
      response.setHeader("X-Ixsentry-Frame-Limit-Reached", std::to_string(limit));
    }
  } else if (request.hasParam("id")) {
    // One frame, from its page.
    std::optional<StoredFrame> frame = requestedFrame(context, request, response, MissingFrame::PlainText);
    if (!frame) return;
    frames.push_back(std::move(*frame));
  } else {
    Result<FrameSelection> selection = selectionOf(request, context.now(), largestDownload);
    if (!selection) return answer(response, 400, selection.error().message);
    // One frame past the limit tells whether the limit cut the download short.
    const int64_t limit = selection->limit;
    // The asked limit is saved first, because the comparison and the header below need it and not
    // the raised one.
    selection->limit = limit + 1;
    Result<std::vector<StoredFrame>> selected = context.history.frameContents(*selection);
    if (!selected) return answerReadFailed(response, selected.error());
    frames = std::move(*selected);
    if (static_cast<int64_t>(frames.size()) > limit) {
      frames.pop_back();
      response.setHeader("X-Ixsentry-Frame-Limit-Reached", std::to_string(limit));
    }
  }
  std::vector<uint8_t> pcap = framesPcap(frames);
  response.setHeader("Content-Disposition", "attachment; filename=\"strayframes.pcap\"");
  // The string is built from the byte range, so zero bytes inside the frames do not end it early.
  // With no frames the download is still a pcap file, holding its file header alone.
  response.setContent(std::string(pcap.begin(), pcap.end()), "application/vnd.tcpdump.pcap");
}

}  // namespace ixsentry::receiver
