#include "receiver/web/api_handlers.h"

#include "receiver/web/api_json.h"
#include "receiver/web/display_text.h"

namespace ixsentry::receiver {

namespace {
constexpr const char* jsonType = "application/json";
}  // namespace

void serveOffendersJSON(const WebContext& context, const HttpRequest& request, HttpResponse& response) {
  Result<FrameSelection> selection = selectionOf(request, context.now(), largestListing);
  if (!selection) return answer(response, 400, selection.error().message);
  Result<std::vector<Offender>> offenders =
      context.store.offenders(selection->exchangeId, selection->from, selection->to);
  if (!offenders) return answerReadFailed(response, offenders.error());
  std::shared_ptr<const MemberDirectory> directory = context.memberDirectory();
  if (request.has_param("asn")) {
    std::optional<int64_t> asn = integerText(request.get_param_value("asn"));
    if (!asn) return answer(response, 400, "asn is not a number");
    std::erase_if(*offenders, [&](const Offender& offender) {
      std::optional<MemberInfo> info = memberOf(directory.get(), offender.exchangeId, offender.sourceMAC);
      return !info || info->asn != *asn;
    });
  }
  response.set_content(offendersJSON(*offenders, selection->from, selection->to, directory.get()), jsonType);
}

void serveFramesJSON(const WebContext& context, const HttpRequest& request, HttpResponse& response) {
  Result<FrameSelection> selection = selectionOf(request, context.now(), largestListing);
  if (!selection) return answer(response, 400, selection.error().message);
  Result<std::vector<FrameSummary>> frames = context.store.frames(*selection);
  if (!frames) return answerReadFailed(response, frames.error());
  response.set_content(frameSummariesJSON(*frames, context.memberDirectory().get()), jsonType);
}

void serveFrameJSON(const WebContext& context, const HttpRequest& request, HttpResponse& response) {
  std::optional<StoredFrame> frame = requestedFrame(context, request, response, MissingFrame::PlainText);
  if (!frame) return;
  response.set_content(frameJSON(*frame, context.memberDirectory().get()), jsonType);
}

void servePcapDownload(const WebContext& context, const HttpRequest& request, HttpResponse& response) {
  std::vector<StoredFrame> frames;
  if (request.has_param("id")) {
    // One frame, from its page.
    std::optional<StoredFrame> frame = requestedFrame(context, request, response, MissingFrame::PlainText);
    if (!frame) return;
    frames.push_back(std::move(*frame));
  } else {
    Result<FrameSelection> selection = selectionOf(request, context.now(), largestDownload);
    if (!selection) return answer(response, 400, selection.error().message);
    // One frame past the limit tells whether the limit cut the download short.
    const int64_t limit = selection->limit;
    selection->limit = limit + 1;
    Result<std::vector<StoredFrame>> selected = context.store.frameContents(*selection);
    if (!selected) return answerReadFailed(response, selected.error());
    frames = std::move(*selected);
    if (static_cast<int64_t>(frames.size()) > limit) {
      frames.pop_back();
      response.set_header("X-Ixsentry-Frame-Limit-Reached", std::to_string(limit));
    }
  }
  std::vector<uint8_t> pcap = framesPcap(frames);
  response.set_header("Content-Disposition", "attachment; filename=\"strayframes.pcap\"");
  response.set_content(std::string(pcap.begin(), pcap.end()), "application/vnd.tcpdump.pcap");
}

}  // namespace ixsentry::receiver
