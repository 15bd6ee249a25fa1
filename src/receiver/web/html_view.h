// The read-only web view: server-rendered pages with one small script of our
// own and no outside assets. Every page is a template whose values are
// escaped as they are put in, and every link is built from encoded
// parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/core/member_lookup.h"
#include "receiver/store/history_reader.h"

namespace ixsentry::receiver {

// Text for HTML element content and quoted attribute values: what every
// template value goes through.
std::string htmlEscape(std::string_view text);
// A query parameter value, percent-encoded.
std::string urlEncode(std::string_view text);

struct Window {
  int64_t from = 0;
  int64_t to = 0;
  std::optional<int64_t> exchangeId;
  // The time the page is made at, which the ages beside its times count
  // from.
  int64_t now = 0;
};

// `withheld`: records daemons counted but did not send (storm caps), by the
// hour they were received, in the window's hours; shown only when there are
// any.
// `front`, when given, leads the page: open incidents and the last 30 days.
struct FrontPage;
std::string overviewPage(const std::vector<Offender>& offenders, const Window& window, const MemberLookup* members,
                         int64_t withheld = 0, const FrontPage* front = nullptr);
// The offenders of one member (by ASN) in the window: the rows of the
// overview whose MAC the member export gives to that member; above them the
// member's history over the window, as the export named members then, and,
// when given, its addresses as the sensors see them and its broadcast,
// multicast, ARP and ND frames over the window.
struct MemberNeighbours;
std::string memberPage(int64_t asn, const std::vector<Offender>& offenders, const Window& window,
                       const MemberLookup* members, const std::vector<HistoryPoint>& history = {},
                       const MemberNeighbours* neighbours = nullptr);
std::string macPage(const std::string& mac, const std::vector<FrameSummary>& frames, const Window& window,
                    const MemberLookup* members, const std::vector<HistoryPoint>& history = {});

// How many frames a pcap download holds unless it asks for more.
inline constexpr int64_t defaultDownloadFrames = 1000;
std::string framePage(const StoredFrame& frame, const MemberLookup* members, int64_t now);
std::string messagePage(const std::string& title, const std::string& message);

// Served at /view.js and /view.css.
std::string_view viewScript();
std::string_view viewStyle();

}  // namespace ixsentry::receiver
