#include "receiver/web/html_view.h"

#include <cstdio>

#include "badpackettypes/rfc3339_time.h"
#include "decoder/frame_decoder.h"
#include "decoder/mac_text.h"
#include "exchanges/ip_address.h"
#include "rules/frame_inspector.h"
#include "receiver/web/api_json.h"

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

namespace {

std::string timeText(int64_t seconds, uint32_t nanoseconds = 0) {
  std::string quoted;
  if (!appendRFC3339Time(quoted, CaptureTime{seconds, nanoseconds, 0})) return "?";
  return quoted.substr(1, quoted.size() - 2);
}

std::string page(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<title>" + htmlEscape(title) + " - ixsentry</title>"
         "<link rel=\"stylesheet\" href=\"/view.css\"><script src=\"/view.js\" defer></script></head><body>"
         "<header><a href=\"/\">ixsentry</a> stray frames on exchange LANs</header><main><h1>" +
         htmlEscape(title) + "</h1>" + body + "</main></body></html>\n";
}

std::string windowQuery(const Window& window) {
  std::string query = "from=" + urlEncode(timeText(window.from)) + "&to=" + urlEncode(timeText(window.to));
  if (window.exchangeId) query += "&exchange=" + std::to_string(*window.exchangeId);
  return query;
}

std::string memberCell(const MemberDirectory* members, int64_t exchange, const std::string& mac) {
  std::optional<MemberInfo> info = members ? members->byMAC(exchange, mac) : std::nullopt;
  if (!info) return "<td class=\"unknown\">unknown</td><td></td>";
  return "<td><a href=\"/member?asn=" + std::to_string(info->asn) + "\">" + htmlEscape(info->name) +
         "</a></td><td>AS" + std::to_string(info->asn) + "</td>";
}

std::string macCell(const std::string& mac, const Window& window) {
  std::string cell = "<td><a href=\"/mac?mac=" + urlEncode(mac) + "&amp;" + htmlEscape(windowQuery(window)) +
                     "\"><code>" + htmlEscape(mac) + "</code></a> <small>vendor " + htmlEscape(vendorPrefix(mac));
  if (locallyAdministered(mac)) cell += ", locally administered";
  return cell + "</small></td>";
}

std::string windowForm(const Window& window, const std::string& action, const std::string& extraHidden = "") {
  std::string form = "<form method=\"get\" action=\"" + htmlEscape(action) + "\" class=\"window\">" + extraHidden +
                     "<label>From <input name=\"from\" value=\"" + htmlEscape(timeText(window.from)) +
                     "\"></label> <label>to <input name=\"to\" value=\"" + htmlEscape(timeText(window.to)) +
                     "\"></label> <label>exchange <input name=\"exchange\" size=\"6\" value=\"" +
                     (window.exchangeId ? std::to_string(*window.exchangeId) : std::string()) +
                     "\"></label> <button>Show</button></form>";
  return form;
}

}  // namespace

namespace {

std::string offenderTables(const std::vector<Offender>& offenders, const Window& window,
                           const MemberDirectory* members) {
  std::string body;
  if (offenders.empty()) body += "<p>No offenders in this window.</p>";
  for (size_t i = 0; i < offenders.size(); ++i) {
    const Offender& offender = offenders[i];
    if (i == 0 || offenders[i - 1].exchangeId != offender.exchangeId) {
      if (i != 0) body += "</tbody></table></section>";
      body += "<section><h2>Exchange LAN " + std::to_string(offender.exchangeId) +
              (offender.exchangeId == 0 ? " (not on a known exchange LAN)" : "") +
              "</h2><table class=\"sortable\"><thead><tr><th>Member</th><th>ASN</th><th>MAC</th><th>Labels</th>"
              "<th>Count</th><th>First seen</th><th>Last seen</th></tr></thead><tbody>";
    }
    body += "<tr>" + memberCell(members, offender.exchangeId, offender.sourceMAC) +
            macCell(offender.sourceMAC, window) + "<td>";
    for (size_t j = 0; j < offender.labels.size(); ++j) {
      if (j != 0) body += ", ";
      body += htmlEscape(offender.labels[j].label) + " (" + std::to_string(offender.labels[j].count) + ")";
    }
    body += "</td><td>" + std::to_string(offender.count) + "</td><td>" + timeText(offender.firstSeen) + "</td><td>" +
            timeText(offender.lastSeen) + "</td></tr>";
  }
  if (!offenders.empty()) body += "</tbody></table></section>";
  return body;
}

}  // namespace

std::string overviewPage(const std::vector<Offender>& offenders, const Window& window, const MemberDirectory* members) {
  std::string body = windowForm(window, "/");
  const std::string query = htmlEscape(windowQuery(window));
  body += "<p class=\"downloads\">Download pcap: <a href=\"/api/pcap?kind=known-bad&amp;" + query +
          "\">known-bad frames</a> · <a href=\"/api/pcap?kind=unknown&amp;" + query +
          "\">unknown samples</a> · <a href=\"/api/offenders?" + query + "\">JSON</a></p>";
  return page("Offenders", body + offenderTables(offenders, window, members));
}

std::string memberPage(int64_t asn, const std::vector<Offender>& offenders, const Window& window,
                       const MemberDirectory* members) {
  std::vector<Offender> own;
  std::string name;
  for (const Offender& offender : offenders) {
    std::optional<MemberInfo> info = members ? members->byMAC(offender.exchangeId, offender.sourceMAC) : std::nullopt;
    if (!info || info->asn != asn) continue;
    name = info->name;
    own.push_back(offender);
  }
  const std::string body =
      windowForm(window, "/member", "<input type=\"hidden\" name=\"asn\" value=\"" + std::to_string(asn) + "\">") +
      offenderTables(own, window, members);
  return page("AS" + std::to_string(asn) + (name.empty() ? "" : " " + name), body);
}

std::string macPage(const std::string& mac, const std::vector<FrameSummary>& frames, const Window& window,
                    const MemberDirectory* members) {
  std::string body = windowForm(window, "/mac", "<input type=\"hidden\" name=\"mac\" value=\"" + htmlEscape(mac) + "\">");
  body += "<p>Vendor prefix <code>" + htmlEscape(vendorPrefix(mac)) + "</code>";
  if (locallyAdministered(mac)) body += " (locally administered address)";
  body += ". <a href=\"/api/pcap?mac=" + urlEncode(mac) + "&amp;" + htmlEscape(windowQuery(window)) +
          "\">Download these frames as pcap</a></p>";
  if (frames.empty()) body += "<p>No frames from this MAC in this window.</p>";
  else {
    body += "<table class=\"sortable\"><thead><tr><th>Captured</th><th>Exchange</th><th>Member</th><th>ASN</th>"
            "<th>Label</th><th>Kind</th><th>Bytes</th><th>Sender</th></tr></thead><tbody>";
    for (const FrameSummary& frame : frames) {
      body += "<tr><td><a href=\"/frame?id=" + std::to_string(frame.id) + "\">" +
              timeText(frame.captured.unixSeconds, frame.captured.nanoseconds) + "</a></td><td>" +
              std::to_string(frame.exchangeId) + "</td>" + memberCell(members, frame.exchangeId, frame.sourceMAC) +
              "<td>" + htmlEscape(frame.label) + "</td><td>" + batchKindName(frame.kind) + "</td><td>" +
              std::to_string(frame.length) + "</td><td>" + htmlEscape(frame.sender) + "</td></tr>";
    }
    body += "</tbody></table>";
  }
  return page("MAC " + mac, body);
}

namespace {

// What the daemon's rule table makes of the frame. The decoder stops at the
// layers it knows (OSPF, PIM or VRRP end as an undecoded IP payload), so this
// row is what names the protocol on the page.
std::string ruleVerdict(const InspectedFrame& inspected) {
  switch (inspected.disposition) {
    case Disposition::Skipped:
      return "not judged: the daemon skips frames that do not decode";
    case Disposition::Experiment:
      return "an experiment packet";
    case Disposition::Unknown:
      return "no rule matches";
    case Disposition::Known:
      break;
  }
  if (inspected.labels.empty()) return "known, not reported";
  std::string text = "reported as ";
  for (size_t i = 0; i < inspected.labels.size(); ++i) text += (i > 0 ? ", " : "") + std::string(inspected.labels[i]);
  return text;
}

std::string layerRows(const std::vector<uint8_t>& bytes) {
  FrameInspector inspector;
  const InspectedFrame& inspected = inspector.inspect(bytes, CaptureInfo{});
  const FrameDecoder& decoder = *inspected.decoder;
  const DecodeOutcome outcome = inspected.outcome;
  std::string rows;
  auto row = [&rows](const char* layer, const std::string& details) {
    rows += "<tr><th>" + std::string(layer) + "</th><td>" + htmlEscape(details) + "</td></tr>";
  };
  auto hex16 = [](unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return std::string(text);
  };
  for (LayerKind kind : decoder.decodedLayers()) {
    switch (kind) {
      case LayerKind::Ethernet: {
        const EthernetLayer& e = decoder.ethernet();
        row("Ethernet", macText(e.SrcMAC) + " → " + macText(e.DstMAC) + ", " +
                            (e.EtherType == EtherTypeLLC ? "802.3 length " + std::to_string(e.Length)
                                                         : "EtherType " + hex16(e.EtherType)));
        break;
      }
      case LayerKind::IPv4: {
        const IPv4Layer& ip = decoder.ipv4();
        row("IPv4", IPAddress::fromIPv4(ip.SrcIP).text() + " → " + IPAddress::fromIPv4(ip.DstIP).text() +
                        ", protocol " + std::to_string(ip.Protocol) + ", TTL " + std::to_string(ip.TTL));
        break;
      }
      case LayerKind::IPv6: {
        const IPv6Layer& ip = decoder.ipv6();
        row("IPv6", IPAddress::fromIPv6(ip.SrcIP).text() + " → " + IPAddress::fromIPv6(ip.DstIP).text() +
                        ", next header " + std::to_string(ip.NextHeader) + ", hop limit " +
                        std::to_string(ip.HopLimit));
        break;
      }
      case LayerKind::TCP:
        row("TCP", "port " + std::to_string(decoder.tcp().SrcPort) + " → " + std::to_string(decoder.tcp().DstPort));
        break;
      case LayerKind::UDP:
        row("UDP", "port " + std::to_string(decoder.udp().SrcPort) + " → " + std::to_string(decoder.udp().DstPort));
        break;
      case LayerKind::ICMPv6:
        row("ICMPv6", "type " + std::to_string(decoder.icmpv6().TypeCode >> 8) + ", code " +
                          std::to_string(decoder.icmpv6().TypeCode & 0xff));
        break;
    }
  }
  if (outcome == DecodeOutcome::Error) row("Error", decoder.errorText());
  if (outcome == DecodeOutcome::UnsupportedLayer) row("Then", std::string("undecoded ") + decoder.unsupportedLayerName());
  row("Rules", ruleVerdict(inspected));
  return rows;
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
    dump += ' ' + htmlEscape(ascii) + '\n';
  }
  return dump;
}

}  // namespace

std::string framePage(const StoredFrame& frame, const MemberDirectory* members) {
  const FrameSummary& s = frame.summary;
  std::optional<MemberInfo> member = members ? members->byMAC(s.exchangeId, s.sourceMAC) : std::nullopt;
  std::string addresses;
  for (const std::string& address : frame.interfaceAddresses) addresses += (addresses.empty() ? "" : ", ") + address;
  std::string body = "<table class=\"facts\">";
  auto fact = [&body](const char* name, const std::string& escapedValue) {
    body += "<tr><th>" + std::string(name) + "</th><td>" + escapedValue + "</td></tr>";
  };
  fact("Source MAC", "<a href=\"/mac?mac=" + urlEncode(s.sourceMAC) + "\"><code>" + htmlEscape(s.sourceMAC) +
                         "</code></a> (vendor prefix " + htmlEscape(vendorPrefix(s.sourceMAC)) + ")");
  fact("Member", member ? htmlEscape(member->name) + " (AS" + std::to_string(member->asn) + ")" : "unknown");
  fact("Label", htmlEscape(s.label));
  fact("Kind", batchKindName(s.kind));
  fact("Exchange LAN", std::to_string(s.exchangeId));
  fact("Captured", timeText(s.captured.unixSeconds, s.captured.nanoseconds));
  fact("Received", timeText(s.receivedAt));
  fact("Sent by", htmlEscape(s.sender));
  fact("Interface addresses", htmlEscape(addresses));
  fact("Length", std::to_string(frame.frame.size()) + " bytes");
  body += "</table><h2>Layers</h2><table class=\"layers\">" + layerRows(frame.frame) + "</table>";
  body += "<h2>Bytes</h2><pre class=\"hex\">" + hexDump(frame.frame) + "</pre>";
  body += "<p><a href=\"/api/pcap?id=" + std::to_string(s.id) + "\">Download as pcap</a> · <a href=\"/api/frame?id=" +
          std::to_string(s.id) + "\">JSON</a></p>";
  return page("Frame " + std::to_string(s.id), body);
}

std::string messagePage(const std::string& title, const std::string& message) {
  return page(title, "<p>" + htmlEscape(message) + "</p>");
}

std::string_view viewScript() {
  // Click a column heading to sort the table by it.
  return R"JS("use strict";
document.querySelectorAll("table.sortable").forEach(function (table) {
  table.querySelectorAll("th").forEach(function (heading, column) {
    heading.addEventListener("click", function () {
      var body = table.tBodies[0];
      var rows = Array.prototype.slice.call(body.rows);
      var descending = heading.dataset.order !== "desc";
      heading.dataset.order = descending ? "desc" : "asc";
      rows.sort(function (a, b) {
        var x = a.cells[column].textContent, y = b.cells[column].textContent;
        var nx = Number(x), ny = Number(y);
        var order = (!isNaN(nx) && !isNaN(ny)) ? nx - ny : x.localeCompare(y);
        return descending ? -order : order;
      });
      rows.forEach(function (row) { body.appendChild(row); });
    });
  });
});
)JS";
}

std::string_view viewStyle() {
  return R"CSS(body{font-family:system-ui,sans-serif;margin:0;color:#222}
header{background:#234;color:#fff;padding:.5em 1em}header a{color:#fff;font-weight:bold;text-decoration:none}
main{padding:1em}table{border-collapse:collapse;margin:.5em 0}th,td{border:1px solid #ccc;padding:.2em .5em;text-align:left}
table.sortable th{cursor:pointer;background:#eef}td.unknown{color:#a00}pre.hex{background:#f6f6f6;padding:.5em}
form.window{margin:.5em 0}small{color:#666}
)CSS";
}

}  // namespace ixsentry::receiver
