#include "receiver/web/html_view.h"

#include <kainjow/mustache.hpp>

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>

#include "receiver/web/display_text.h"
#include "receiver/web/frame_description.h"
#include "receiver/web/web_files.h"

namespace ixsentry::receiver {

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

using Data = kainjow::mustache::data;
using Template = kainjow::mustache::mustache;

// ---- Templates ------------------------------------------------------------

enum class Page { Overview, Member, MAC, Frame, Message };
constexpr size_t pageCount = 5;

std::string_view templateNamed(std::string_view name) {
  static const std::map<std::string_view, std::string_view> templates = {
      {"layout", web_files::layoutTemplate},
      {"window_form", web_files::windowFormTemplate},
      {"member_cells", web_files::memberCellsTemplate},
      {"mac_cell", web_files::macCellTemplate},
      {"offender_tables", web_files::offenderTablesTemplate},
      {"overview", web_files::overviewTemplate},
      {"member", web_files::memberTemplate},
      {"mac", web_files::macTemplate},
      {"frame", web_files::frameTemplate},
      {"message", web_files::messageTemplate},
  };
  auto found = templates.find(name);
  if (found == templates.end()) throw std::logic_error("no page template named " + std::string(name));
  return found->second;
}

// Puts every {{>name}} in place before the template is parsed, so a partial
// used in a table row is parsed once rather than once per row. {{>content}}
// in the layout stands for the page's own template. A partial file's final
// line end is dropped: its tag stands where it was written.
std::string withPartials(std::string text, std::string_view content) {
  for (int expanded = 0;; ++expanded) {
    const size_t at = text.find("{{>");
    if (at == std::string::npos) return text;
    const size_t end = text.find("}}", at);
    if (end == std::string::npos || expanded > 100) throw std::logic_error("unusable partial in a page template");
    const std::string name = text.substr(at + 3, end - at - 3);
    std::string_view partial = templateNamed(name == "content" ? content : name);
    if (partial.ends_with('\n')) partial.remove_suffix(1);
    text.replace(at, end + 2 - at, partial);
  }
}

std::unique_ptr<Template> compile(Page page) {
  static constexpr std::array<std::string_view, pageCount> contents = {"overview", "member", "mac", "frame", "message"};
  auto compiled = std::make_unique<Template>(
      withPartials(std::string(templateNamed("layout")), contents[static_cast<size_t>(page)]));
  if (!compiled->is_valid()) throw std::logic_error("page template: " + compiled->error_message());
  compiled->set_custom_escape([](const std::string& text) { return htmlEscape(text); });
  return compiled;
}

// Each server thread parses the templates once and keeps them: a parsed
// template is reused by every page it renders, never shared between threads.
std::string render(Page page, const std::string& title, Data& values) {
  thread_local std::array<std::unique_ptr<Template>, pageCount> compiled;
  std::unique_ptr<Template>& view = compiled[static_cast<size_t>(page)];
  if (!view) view = compile(page);
  values["title"] = Data(title);
  std::string out;
  view->render(values, [&out](const std::string& piece) { out += piece; });
  if (!view->is_valid()) throw std::logic_error("page template: " + view->error_message());
  return out;
}

// ---- Values ---------------------------------------------------------------

std::string timeText(int64_t seconds, uint32_t nanoseconds = 0) {
  return rfc3339Text(seconds, nanoseconds).value_or("?");
}

Data number(int64_t value) { return Data(std::to_string(value)); }

// Template lists are filled in place. The template data offers only copying
// appends and read access to a list's items, and it copies rather than moves
// items when a list grows; with thousands of rows on a page, copying would
// make building the data cost more than rendering it. So a list is made with
// room for all its items, and each item is appended empty and filled where it
// stands (the items are not const objects, only offered as such).
Data listWithRoom(size_t count) {
  Data list(Data::type::list);
  const_cast<kainjow::mustache::list&>(list.list_value()).reserve(count);
  return list;
}

Data& appendObject(Data& list) {
  list.push_back(Data());
  return const_cast<Data&>(list.list_value().back());
}

// The query that keeps a page's time window and exchange in a link.
std::string windowQuery(const Window& window) {
  std::string query = "from=" + urlEncode(timeText(window.from)) + "&to=" + urlEncode(timeText(window.to));
  if (window.exchangeId) query += "&exchange=" + std::to_string(*window.exchangeId);
  return query;
}

// The member the export gives the MAC, for {{#member}}; false for none.
Data memberValue(const MemberDirectory* members, int64_t exchange, const std::string& mac) {
  std::optional<MemberInfo> info = memberOf(members, exchange, mac);
  if (!info) return Data(false);
  Data member;
  member["asn"] = number(info->asn);
  member["name"] = Data(info->name);
  return member;
}

// The window form; `hidden` is the parameter that names what the page shows.
void windowForm(Data& values, const Window& window, const char* action,
                std::optional<std::pair<const char*, std::string>> hidden = std::nullopt) {
  values["formAction"] = Data(action);
  Data& hiddenFields = values["hidden"] = listWithRoom(1);
  if (hidden) {
    Data& field = appendObject(hiddenFields);
    field["name"] = Data(hidden->first);
    field["value"] = Data(hidden->second);
  }
  values["from"] = Data(timeText(window.from));
  values["to"] = Data(timeText(window.to));
  values["exchange"] = Data(window.exchangeId ? std::to_string(*window.exchangeId) : std::string());
}

// One section per exchange LAN (the offenders come ordered by exchange).
void offenderTables(Data& values, const std::vector<const Offender*>& offenders, const Window& window,
                    const MemberDirectory* members) {
  const std::string query = windowQuery(window);
  auto startsSection = [&offenders](size_t i) {
    return i == 0 || offenders[i - 1]->exchangeId != offenders[i]->exchangeId;
  };
  size_t sectionCount = 0;
  for (size_t i = 0; i < offenders.size(); ++i) sectionCount += startsSection(i) ? 1 : 0;
  Data& sections = values["exchanges"] = listWithRoom(sectionCount);
  Data* rows = nullptr;
  for (size_t i = 0; i < offenders.size(); ++i) {
    const Offender& offender = *offenders[i];
    if (startsSection(i)) {
      size_t rowCount = 1;
      while (i + rowCount < offenders.size() && !startsSection(i + rowCount)) ++rowCount;
      Data& section = appendObject(sections);
      section["exchange"] = number(offender.exchangeId);
      section["offLAN"] = Data(offender.exchangeId == 0);
      rows = &(section["offenders"] = listWithRoom(rowCount));
    }
    Data& row = appendObject(*rows);
    row["member"] = memberValue(members, offender.exchangeId, offender.sourceMAC);
    row["macQuery"] = Data("mac=" + urlEncode(offender.sourceMAC) + "&" + query);
    row["mac"] = Data(offender.sourceMAC);
    row["vendor"] = Data(vendorPrefix(offender.sourceMAC));
    row["local"] = Data(locallyAdministered(offender.sourceMAC));
    Data& labels = row["labels"] = listWithRoom(offender.labels.size());
    for (size_t j = 0; j < offender.labels.size(); ++j) {
      Data& label = appendObject(labels);
      label["first"] = Data(j == 0);
      label["label"] = Data(offender.labels[j].label);
      label["labelCount"] = number(offender.labels[j].count);
    }
    row["count"] = number(offender.count);
    row["firstSeen"] = Data(timeText(offender.firstSeen));
    row["lastSeen"] = Data(timeText(offender.lastSeen));
  }
}

std::string hexDump(const std::vector<uint8_t>& bytes) {
  std::string dump;
  char text[24];
  for (size_t line = 0; line < bytes.size(); line += 16) {
    std::snprintf(text, sizeof text, "%04zx  ", line);
    dump += text;
    std::string ascii;
    for (size_t i = line; i < line + 16; ++i) {
      if (i < bytes.size()) {
        std::snprintf(text, sizeof text, "%02x ", bytes[i]);
        dump += text;
        ascii += bytes[i] >= 0x20 && bytes[i] < 0x7f ? static_cast<char>(bytes[i]) : '.';
      } else {
        dump += "   ";
      }
      if (i == line + 7) dump += ' ';
    }
    dump += ' ' + ascii + '\n';
  }
  return dump;
}

std::string hex16(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", value);
  return text;
}

// One row of the layers table: the layer's name and its fields in a line.
std::string layerDetails(const LayerDescription& layer) {
  return std::visit(
      [](const auto& f) -> std::string {
        using Fields = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<Fields, EthernetFields>) {
          return f.source + " → " + f.destination + ", " +
                 (f.etherType == EtherTypeLLC ? "802.3 length " + std::to_string(f.length)
                                              : "EtherType " + hex16(f.etherType));
        } else if constexpr (std::is_same_v<Fields, IPv4Fields>) {
          return f.source + " → " + f.destination + ", protocol " + std::to_string(f.protocol) + ", TTL " +
                 std::to_string(f.ttl);
        } else if constexpr (std::is_same_v<Fields, IPv6Fields>) {
          return f.source + " → " + f.destination + ", next header " + std::to_string(f.nextHeader) + ", hop limit " +
                 std::to_string(f.hopLimit);
        } else if constexpr (std::is_same_v<Fields, PortFields>) {
          return "port " + std::to_string(f.sourcePort) + " → " + std::to_string(f.destinationPort);
        } else {
          return "type " + std::to_string(f.type) + ", code " + std::to_string(f.code);
        }
      },
      layer.fields);
}

Data layerRows(const FrameDescription& description) {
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

}  // namespace

std::string overviewPage(const std::vector<Offender>& offenders, const Window& window, const MemberDirectory* members,
                         int64_t withheld) {
  Data values;
  windowForm(values, window, "/");
  values["windowQuery"] = Data(windowQuery(window));
  if (withheld > 0) values["withheld"] = Data(std::to_string(withheld));
  std::vector<const Offender*> all;
  all.reserve(offenders.size());
  for (const Offender& offender : offenders) all.push_back(&offender);
  offenderTables(values, all, window, members);
  return render(Page::Overview, "Offenders", values);
}

std::string memberPage(int64_t asn, const std::vector<Offender>& offenders, const Window& window,
                       const MemberDirectory* members) {
  std::vector<const Offender*> own;
  std::string name;
  for (const Offender& offender : offenders) {
    std::optional<MemberInfo> info = memberOf(members, offender.exchangeId, offender.sourceMAC);
    if (!info || info->asn != asn) continue;
    name = info->name;
    own.push_back(&offender);
  }
  Data values;
  windowForm(values, window, "/member", std::pair{"asn", std::to_string(asn)});
  offenderTables(values, own, window, members);
  return render(Page::Member, "AS" + std::to_string(asn) + (name.empty() ? "" : " " + name), values);
}

std::string macPage(const std::string& mac, const std::vector<FrameSummary>& frames, const Window& window,
                    const MemberDirectory* members) {
  Data values;
  windowForm(values, window, "/mac", std::pair{"mac", mac});
  values["vendor"] = Data(vendorPrefix(mac));
  values["local"] = Data(locallyAdministered(mac));
  values["pcapQuery"] = Data("mac=" + urlEncode(mac) + "&" + windowQuery(window));
  values["anyFrames"] = Data(!frames.empty());
  Data& rows = values["frames"] = listWithRoom(frames.size());
  for (const FrameSummary& frame : frames) {
    Data& row = appendObject(rows);
    row["id"] = number(frame.id);
    row["captured"] = Data(timeText(frame.captured.unixSeconds, frame.captured.nanoseconds));
    row["exchange"] = number(frame.exchangeId);
    row["member"] = memberValue(members, frame.exchangeId, frame.sourceMAC);
    row["label"] = Data(frame.label);
    row["kind"] = Data(batchKindName(frame.kind));
    row["length"] = number(frame.length);
    row["sender"] = Data(frame.sender);
  }
  return render(Page::MAC, "MAC " + mac, values);
}

std::string framePage(const StoredFrame& frame, const MemberDirectory* members) {
  const FrameSummary& s = frame.summary;
  std::string addresses;
  for (const std::string& address : frame.interfaceAddresses) addresses += (addresses.empty() ? "" : ", ") + address;
  Data values;
  values["macQuery"] = Data("mac=" + urlEncode(s.sourceMAC));
  values["mac"] = Data(s.sourceMAC);
  values["vendor"] = Data(vendorPrefix(s.sourceMAC));
  values["member"] = memberValue(members, s.exchangeId, s.sourceMAC);
  values["label"] = Data(s.label);
  values["kind"] = Data(batchKindName(s.kind));
  values["exchange"] = number(s.exchangeId);
  values["captured"] = Data(timeText(s.captured.unixSeconds, s.captured.nanoseconds));
  values["received"] = Data(timeText(s.receivedAt));
  values["sender"] = Data(s.sender);
  values["addresses"] = Data(addresses);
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
