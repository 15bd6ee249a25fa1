/*
 * Builds the receiver's HTML pages from rows the caller has already read. Each page function fills
 * a tree of named values and, as its last step, hands it to render with the page's template and
 * title. The parts pages share are filled by helpers: windowForm for the choice of time and
 * exchange, offenderTables for the tables per exchange LAN, windowChart for charts fitted to the
 * window. The code keeps no state between calls, and the escaping functions at the top serve other
 * files as well.
 */
#include "receiver/web/html_view.h"

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>

#include "receiver/core/frame_description.h"
#include "receiver/core/mac_makers.h"
#include "receiver/store/batch_history.h"
#include "receiver/web/address_pages.h"
#include "receiver/web/display_text.h"
#include "receiver/web/front_page.h"
#include "receiver/web/history_chart.h"
#include "receiver/web/page_rendering.h"
#include "receiver/web/web_files.h"

namespace ixsentry::receiver {

// Both kinds of quote are escaped, so the result also fits inside a quoted attribute. Bytes above
// 0x7f pass unchanged, which keeps UTF-8 text whole.
std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string urlEncode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because the byte's upper half is an index into the digits and a signed byte above
  // 0x7f would make it negative. A colon becomes %3A, and a two-byte UTF-8 character becomes two
  // escapes.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0f];
    }
  }
  return out;
}

std::string_view viewScript() { return web_files::viewScript; }
std::string_view viewStyle() { return web_files::viewStyle; }

namespace {

// The window form; `hidden` is the parameter that names what the page shows.
void windowForm(Data& values, const Window& window, const char* action,
                std::optional<std::pair<const char*, std::string>> hidden = std::nullopt) {
  values["formAction"] = Data(action);
  // Holds one entry or none. The member and MAC pages pass theirs, so that choosing another window
  // stays on the same member or MAC; the overview has nothing to carry.
  Data& hiddenFields = values["hidden"] = listWithRoom(1);
  if (hidden) {
    Data& field = appendObject(hiddenFields);
    field["name"] = Data(hidden->first);
    field["value"] = Data(hidden->second);
  }
  values["from"] = Data(timeText(window.from));
  values["to"] = Data(timeText(window.to));
  // No exchange chosen gives an empty field, which is not the same as exchange 0, written as "0".
  values["exchange"] = Data(window.exchangeId ? std::to_string(*window.exchangeId) : std::string());
  // The layout's links to the address pages keep the exchange chosen.
  values["navExchange"] = window.exchangeId ? number(*window.exchangeId) : Data(false);
  // Presets up to the moment they are followed, beside the exact times.
  std::string query = hidden ? std::string(hidden->first) + "=" + urlEncode(hidden->second) + "&" : std::string();
  // Each part ends in "&" because "last=" follows it in every preset. For AS 64500 on exchange 7,
  // the day preset reads "asn=64500&exchange=7&last=1d".
  if (window.exchangeId) query += "exchange=" + std::to_string(*window.exchangeId) + "&";
  Data& presets = values["presets"] = listWithRoom(5);
  for (const auto& [last, name] : {std::pair{"1h", "hour"}, std::pair{"1d", "day"}, std::pair{"7d", "week"},
                                   std::pair{"30d", "30 days"}, std::pair{"365d", "year"}}) {
    Data& preset = appendObject(presets);
    preset["query"] = Data(query + "last=" + last);
    preset["name"] = Data(name);
    // Compared as a string_view, since == on two const char pointers would compare addresses and
    // not the text.
    preset["first"] = Data(std::string_view(last) == "1h");
  }
}

// One section per exchange LAN (the offenders come ordered by exchange).
void offenderTables(Data& values, const std::vector<const Offender*>& offenders, const Window& window,
                    const MemberLookup* members) {
  const std::string query = windowQuery(window);
  // A section starts wherever the exchange differs from the one before, so offenders out of order
  // would split one LAN into several sections.
  auto startsSection = [&offenders](size_t i) {
    return i == 0 || offenders[i - 1]->exchangeId != offenders[i]->exchangeId;
  };
  size_t sectionCount = 0;
  for (size_t i = 0; i < offenders.size(); ++i) sectionCount += startsSection(i) ? 1 : 0;
  Data& sections = values["exchanges"] = listWithRoom(sectionCount);
  // The row list of the section opened last. The first offender opens a section, so this is set
  // before it is used.
  Data* rows = nullptr;
  for (size_t i = 0; i < offenders.size(); ++i) {
    const Offender& offender = *offenders[i];
    if (startsSection(i)) {
      // Looks ahead to the next section's start: for exchanges 1, 1, 2 the first section gets room
      // for two rows and the second for one.
      size_t rowCount = 1;
      while (i + rowCount < offenders.size() && !startsSection(i + rowCount)) ++rowCount;
      Data& section = appendObject(sections);
      section["exchange"] = number(offender.exchangeId);
      section["exchangeTitle"] = Data(exchangeText(members, offender.exchangeId));
      section["offLAN"] = Data(offender.exchangeId == 0);
      rows = &(section["offenders"] = listWithRoom(rowCount));
    }
    Data& row = appendObject(*rows);
    row["member"] = memberValue(members, offender.exchangeId, offender.sourceMAC);
    row["macQuery"] = Data("mac=" + urlEncode(offender.sourceMAC) + "&" + query);
    row["mac"] = Data(offender.sourceMAC);
    row["vendor"] = Data(makerText(offender.sourceMAC));
    row["local"] = Data(locallyAdministered(offender.sourceMAC));
    Data& labels = row["labels"] = listWithRoom(offender.labels.size());
    for (size_t j = 0; j < offender.labels.size(); ++j) {
      Data& label = appendObject(labels);
      label["first"] = Data(j == 0);
      label["label"] = Data(offender.labels[j].label);
      label["labelCount"] = number(offender.labels[j].count);
    }
    row["count"] = number(offender.count);
    row["firstSeen"] = timeValue(offender.firstSeen, window.now);
    row["lastSeen"] = timeValue(offender.lastSeen, window.now);
  }
}

std::string hexDump(const std::vector<uint8_t>& bytes) {
  std::string dump;
  // Large enough for the longest offset a 64-bit size_t can give: 16 digits, two spaces and the
  // terminator.
  char text[24];
  for (size_t line = 0; line < bytes.size(); line += 16) {
    std::snprintf(text, sizeof text, "%04zx  ", line);
    dump += text;
    std::string ascii;
    for (size_t i = line; i < line + 16; ++i) {
      if (i < bytes.size()) {
        std::snprintf(text, sizeof text, "%02x ", bytes[i]);
        dump += text;
        // Only printable ASCII is shown as itself. Control bytes such as a newline would break the
        // line, and bytes from 0x7f up are not characters on their own.
        ascii += bytes[i] >= 0x20 && bytes[i] < 0x7f ? static_cast<char>(bytes[i]) : '.';
      } else {
        // As wide as a printed byte, so the text column stays aligned on a short last line. A
        // 20-byte frame has 4 bytes and 12 of these blanks on its second line.
        dump += "   ";
      }
      if (i == line + 7) dump += ' ';
    }
    dump += ' ' + ascii + '\n';
  }
  return dump;
}

Data layerRows(const FrameDescription& description) {
  // The three extra places are for the error, the undecoded layer and the rules' verdict; only the
  // verdict is there for every frame.
  Data rows = listWithRoom(description.layers.size() + 3);
  auto row = [&rows](const std::string& heading, const std::string& details) {
    Data& values = appendObject(rows);
    values["heading"] = Data(heading);
    values["details"] = Data(details);
  };
  for (const LayerDescription& layer : description.layers) row(layerKindName(layer.kind), layerDetails(layer));
  if (description.decodeError) row("Error", *description.decodeError);
  if (description.undecodedLayer) row("Then", "undecoded " + *description.undecodedLayer);
  row("Rules", description.ruleVerdict);
  return rows;
}

// A chart over the page's window, its bars a step each (chartStep), from
// the first one with frames when the window starts long before.
Data windowChart(const std::vector<ChartBar>& bars, const Window& window, const std::string& caption) {
  const int64_t step = chartStep(window.from, window.to);
  // Rounds down to a whole step. Adding the step and taking the remainder again keeps it rounding
  // down for times before 1970, where % gives a negative result. An hourly window from 13:20 to
  // 15:00 runs from the 13:00 bucket to the 14:00 one, as `to` itself lies outside the window.
  int64_t first = window.from - ((window.from % step) + step) % step;
  // Relies on the bars being in time order, as historyBars and kindCharts both make them by going
  // through a map.
  if (!bars.empty()) first = std::max(first, bars.front().start);
  int64_t last = window.to - 1 - (((window.to - 1) % step) + step) % step;
  // Happens when the window is empty or ends before the first bar; the chart then has a single
  // bucket.
  if (last < first) last = first;
  return barChart(bars, first, last, step, caption + (step == 3600 ? " per hour" : " per day"));
}

// The history chart of a member or MAC page.
Data historyChart(const std::vector<HistoryPoint>& history, const Window& window, const std::string& caption) {
  return windowChart(historyBars(history), window, caption + ", frames");
}

// A member's address-resolution frames in the window, a chart per kind
// (the kinds overlap, so each has its own).
Data kindCharts(const std::vector<NeighbourFrameHour>& hours, const Window& window, const std::string& name) {
  // windowChart asks chartStep about the same window, so the sums made here fall on the slots it
  // draws. Grouping by any other step would put several bars in one slot or leave gaps.
  const int64_t step = chartStep(window.from, window.to);
  static constexpr std::pair<const char*, int64_t NeighbourFrameHour::*> kinds[] = {
      {"broadcast", &NeighbourFrameHour::broadcast},
      {"multicast", &NeighbourFrameHour::multicast},
      {"ARP", &NeighbourFrameHour::arp},
      {"ND", &NeighbourFrameHour::nd}};
  Data charts = listWithRoom(std::size(kinds));
  for (const auto& [kind, count] : kinds) {
    std::map<int64_t, int64_t> byStep;
    // Hours are merged into their day only when the chart runs in days. `count` is a pointer to a
    // member, so one loop serves all four kinds.
    for (const NeighbourFrameHour& hour : hours) byStep[step == 3600 ? hour.hour : dayStart(hour.hour)] += hour.*count;
    std::vector<ChartBar> bars;
    bars.reserve(byStep.size());
    for (const auto& [start, frames] : byStep) {
      bars.push_back({start, frames, std::to_string(frames) + " " + kind + " frames"});
    }
    appendObject(charts)["chart"] = windowChart(bars, window, name + ", " + kind + " frames");
  }
  return charts;
}

}  // namespace

std::string overviewPage(const std::vector<Offender>& offenders, const Window& window, const MemberLookup* members,
                         int64_t withheld, const FrontPage* front) {
  Data values;
  // False rather than 0 when nothing is withheld, so the template can test the value and print it.
  values["withheld"] = withheld > 0 ? number(withheld) : Data(false);
  values["pcapLimit"] = number(defaultDownloadFrames);
  windowForm(values, window, "/");
  values["front"] = Data(front != nullptr);
  // Runs only when there is a front block; the flag set above tells the template whether these
  // values exist.
  if (front) frontPageValues(values, *front, members);
  values["windowQuery"] = Data(windowQuery(window));
  // offenderTables takes pointers so that this page can pass all offenders and memberPage its
  // selection, without copying them. They point into the caller's vector, which outlives the
  // rendering.
  std::vector<const Offender*> all;
  all.reserve(offenders.size());
  for (const Offender& offender : offenders) all.push_back(&offender);
  offenderTables(values, all, window, members);
  return render(Page::Overview, "Offenders", values);
}

// The offenders may belong to anyone: those the lookup does not give to `asn` are left out.
// `history` and `neighbours` are not filtered here, so the caller must pass this member's own.
std::string memberPage(int64_t asn, const std::vector<Offender>& offenders, const Window& window,
                       const MemberLookup* members, const std::vector<HistoryPoint>& history,
                       const MemberNeighbours* neighbours) {
  std::vector<const Offender*> own;
  std::string name;
  for (const Offender& offender : offenders) {
    std::optional<MemberInfo> info = memberOf(members, offender.exchangeId, offender.sourceMAC);
    if (!info || info->asn != asn) continue;
    // The last match decides the name. With no match it stays empty, and the title is the AS
    // number alone.
    name = info->name;
    own.push_back(&offender);
  }
  Data values;
  windowForm(values, window, "/member", std::pair{"asn", std::to_string(asn)});
  values["asn"] = number(asn);
  values["chart"] = historyChart(history, window, "AS" + std::to_string(asn));
  if (neighbours) {
    // The key is set only when there is neighbour data, so its absence is what tells the template
    // to leave the section out.
    Data& section = values["neighbours"] = Data(Data::type::object);
    std::vector<std::pair<int64_t, const AddressRow*>> rows;
    rows.reserve(neighbours->addresses.size());
    // Bound by reference, so the address taken is that of the row in `neighbours`; a copy would be
    // gone after each turn of the loop.
    for (const auto& [lan, row] : neighbours->addresses) rows.emplace_back(lan, &row);
    addressTableValues(section, rows, true, window.now);
    section["kindCharts"] = kindCharts(neighbours->frames, window, "AS" + std::to_string(asn));
  }
  offenderTables(values, own, window, members);
  return render(Page::Member, "AS" + std::to_string(asn) + (name.empty() ? "" : " " + name), values);
}

std::string macPage(const std::string& mac, const std::vector<FrameSummary>& frames, const Window& window,
                    const MemberLookup* members, const std::vector<HistoryPoint>& history) {
  Data values;
  // Encoded for use in a link. windowForm gets the plain MAC below, because it puts it in a form
  // field as it is and encodes it itself for the presets.
  values["macParam"] = Data(urlEncode(mac));
  values["pcapLimit"] = number(defaultDownloadFrames);
  values["chart"] = historyChart(history, window, mac);
  windowForm(values, window, "/mac", std::pair{"mac", mac});
  values["vendor"] = Data(makerText(mac));
  values["local"] = Data(locallyAdministered(mac));
  values["pcapQuery"] = Data("mac=" + urlEncode(mac) + "&" + windowQuery(window));
  values["anyFrames"] = Data(!frames.empty());
  Data& rows = values["frames"] = listWithRoom(frames.size());
  for (const FrameSummary& frame : frames) {
    Data& row = appendObject(rows);
    row["id"] = number(frame.id);
    row["captured"] = timeValue(frame.captured.unixSeconds, window.now, frame.captured.nanoseconds);
    row["exchange"] = number(frame.exchangeId);
    row["member"] = memberValue(members, frame.exchangeId, frame.sourceMAC);
    row["label"] = Data(frame.label);
    row["kind"] = Data(batchKindName(frame.kind));
    row["length"] = number(frame.length);
    row["sender"] = Data(frame.sender);
  }
  return render(Page::MAC, "MAC " + mac, values);
}

std::string framePage(const StoredFrame& frame, const MemberLookup* members, int64_t now) {
  const FrameSummary& s = frame.summary;
  std::string addresses;
  for (const std::string& address : frame.interfaceAddresses) addresses += (addresses.empty() ? "" : ", ") + address;
  Data values;
  // Carries no window, since this page has none to pass on.
  values["macQuery"] = Data("mac=" + urlEncode(s.sourceMAC));
  values["mac"] = Data(s.sourceMAC);
  values["vendor"] = Data(makerText(s.sourceMAC));
  values["member"] = memberValue(members, s.exchangeId, s.sourceMAC);
  values["label"] = Data(s.label);
  values["kind"] = Data(batchKindName(s.kind));
  values["exchange"] = number(s.exchangeId);
  values["captured"] = timeValue(s.captured.unixSeconds, now, s.captured.nanoseconds);
  values["received"] = timeValue(s.receivedAt, now);
  values["sender"] = Data(s.sender);
  values["addresses"] = Data(addresses);
  // Counted from the stored bytes, the same ones the layers and the hex dump below are made from,
  // and not taken from the summary.
  values["length"] = number(static_cast<int64_t>(frame.frame.size()));
  values["layers"] = layerRows(describeFrame(frame.frame));
  values["hexDump"] = Data(hexDump(frame.frame));
  values["id"] = number(s.id);
  return render(Page::Frame, "Frame " + std::to_string(s.id), values);
}

std::string messagePage(const std::string& title, const std::string& message) {
  Data values;
  values["message"] = Data(message);
  return render(Page::Message, title, values);
}

}  // namespace ixsentry::receiver
