/*
 * Builds the API's answers from rows that were already read: JSON text for offenders, frames,
 * incidents and history, and the bytes of a pcap file. Small helpers make the JSON value of one
 * time, member, frame, layer or incident, and the public functions join these and pass the result
 * through text(), which does the escaping, so a new answer must end there too. What is unknown is
 * written as null where its key is kept. Nothing is stored between calls.
 */
#include "receiver/web/api_json.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "pcap/pcap_writer.h"
#include "receiver/core/frame_description.h"
#include "receiver/web/display_text.h"
#include "receiver/web/html_view.h"
#include "wire/base64.h"

namespace ixsentry::receiver {

namespace {

// Members keep the order they are set in, which is the order the API has
// always listed them in.
using JSON = nlohmann::ordered_json;

// The written form. Texts from uploads and the member export need not be
// valid UTF-8: an invalid byte is written as U+FFFD rather than failing the
// answer. As everywhere the system writes JSON, <, > and & are written as
// \u escapes, so that no text from an upload can open markup wherever the
// answer ends up shown, and so are U+2028 and U+2029 (line ends to
// JavaScript). None of them occurs in JSON outside a string, so they are
// escaped in the written text.
std::string text(const JSON& json) {
  // An indent of -1 writes everything on one line. The false leaves non-ASCII characters as UTF-8
  // bytes, which is why the loop below looks for line separators as byte sequences.
  std::string plain = json.dump(-1, ' ', false, JSON::error_handler_t::replace);
  std::string out;
  size_t copied = 0;  // plain[copied, i) is waiting to be copied as it is
  for (size_t i = 0; i < plain.size(); ++i) {
    const char c = plain[i];
    const char* escaped = nullptr;
    size_t length = 1;
    if (c == '<') {
      escaped = "\\u003c";
    } else if (c == '>') {
      escaped = "\\u003e";
    } else if (c == '&') {
      escaped = "\\u0026";
    } else if (c == '\xe2' && i + 2 < plain.size() && plain[i + 1] == '\x80' &&
               (plain[i + 2] == '\xa8' || plain[i + 2] == '\xa9')) {
      // In UTF-8, U+2028 is e2 80 a8 and U+2029 is e2 80 a9, so three bytes give way to one
      // escape.
      escaped = plain[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      length = 3;
    }
    if (escaped == nullptr) continue;
    if (out.empty()) out.reserve(plain.size() + plain.size() / 8);
    out.append(plain, copied, i - copied);
    out += escaped;
    // The loop adds one more itself, so a three-byte character moves i by two here.
    i += length - 1;
    copied = i + 1;
  }
  // An escape leaves copied at 1 or more, so 0 means none was needed and the text goes out without
  // a copy.
  if (copied == 0) return plain;
  out.append(plain, copied);
  return out;
}

// A time that rfc3339Text cannot write becomes null, and the rest of the answer still goes out.
JSON time(int64_t unixSeconds, uint32_t nanoseconds = 0) {
  std::optional<std::string> written = rfc3339Text(unixSeconds, nanoseconds);
  return written ? JSON(*written) : JSON(nullptr);
}

JSON member(const MemberLookup* members, int64_t exchange, const std::string& mac) {
  std::optional<MemberInfo> info = memberOf(members, exchange, mac);
  if (!info) return nullptr;
  // Nested braces whose inner lists each start with a string make a JSON object, not an array of
  // arrays.
  return {{"asn", info->asn}, {"name", info->name}};
}

// The fields common to a listing and to a single frame; frameJSON adds its own after them. The
// capture time keeps its nanoseconds, while the time of receipt has whole seconds.
JSON summary(const FrameSummary& frame, const MemberLookup* members) {
  JSON out;
  out["id"] = frame.id;
  out["kind"] = batchKindName(frame.kind);
  out["exchange"] = frame.exchangeId;
  out["mac"] = frame.sourceMAC;
  out["vendorPrefix"] = vendorPrefix(frame.sourceMAC);
  out["member"] = member(members, frame.exchangeId, frame.sourceMAC);
  out["label"] = frame.label;
  out["captured"] = time(frame.captured.unixSeconds, frame.captured.nanoseconds);
  out["received"] = time(frame.receivedAt);
  out["length"] = frame.length;
  out["sender"] = frame.sender;
  return out;
}

JSON layer(const LayerDescription& layer) {
  JSON out;
  out["layer"] = layerKindName(layer.kind);
  // The branch is chosen at compile time, because each kind of fields has different members. The
  // last one takes whatever is not named above it, so a new kind without type and code does not
  // compile until it gets a branch of its own.
  std::visit(
      [&out](const auto& fields) {
        using Fields = std::decay_t<decltype(fields)>;
        if constexpr (std::is_same_v<Fields, EthernetFields>) {
          out["source"] = fields.source;
          out["destination"] = fields.destination;
          out["etherType"] = fields.etherType;
        } else if constexpr (std::is_same_v<Fields, IPv4Fields>) {
          out["source"] = fields.source;
          out["destination"] = fields.destination;
          out["protocol"] = fields.protocol;
          out["ttl"] = fields.ttl;
        } else if constexpr (std::is_same_v<Fields, IPv6Fields>) {
          out["source"] = fields.source;
          out["destination"] = fields.destination;
          out["nextHeader"] = fields.nextHeader;
          out["hopLimit"] = fields.hopLimit;
        } else if constexpr (std::is_same_v<Fields, PortFields>) {
          out["sourcePort"] = fields.sourcePort;
          out["destinationPort"] = fields.destinationPort;
        } else {
          out["type"] = fields.type;
          out["code"] = fields.code;
        }
      },
      layer.fields);
  return out;
}

}  // namespace

std::string offendersJSON(const std::vector<Offender>& offenders, int64_t from, int64_t to,
                          const MemberLookup* members) {
  JSON out;
  out["from"] = time(from);
  out["to"] = time(to);
  // Made an array at once, so that no offenders gives [] and not null.
  JSON exchanges = JSON::array();
  // The offenders come ordered by exchange: one entry per run of an exchange.
  for (size_t i = 0; i < offenders.size(); ++i) {
    const Offender& offender = offenders[i];
    // Exchanges 1, 1, 2 give two entries. Rows in the order 1, 2, 1 would list exchange 1 twice,
    // so the caller must keep them ordered.
    if (i == 0 || offenders[i - 1].exchangeId != offender.exchangeId) {
      exchanges.push_back({{"exchange", offender.exchangeId}, {"offenders", JSON::array()}});
    }
    JSON labels = JSON::object();
    for (const OffenderLabel& label : offender.labels) labels[label.label] = label.count;
    JSON entry;
    entry["mac"] = offender.sourceMAC;
    entry["vendorPrefix"] = vendorPrefix(offender.sourceMAC);
    entry["locallyAdministered"] = locallyAdministered(offender.sourceMAC);
    entry["member"] = member(members, offender.exchangeId, offender.sourceMAC);
    entry["count"] = offender.count;
    entry["firstSeen"] = time(offender.firstSeen);
    entry["lastSeen"] = time(offender.lastSeen);
    entry["labels"] = std::move(labels);
    // back() is the entry of this offender's exchange; the first row has always made one.
    exchanges.back()["offenders"].push_back(std::move(entry));
  }
  out["exchanges"] = std::move(exchanges);
  return text(out);
}

std::string frameSummariesJSON(const std::vector<FrameSummary>& frames, const MemberLookup* members) {
  JSON out = JSON::array();
  for (const FrameSummary& frame : frames) out.push_back(summary(frame, members));
  return text(out);
}

std::string frameJSON(const StoredFrame& frame, const MemberLookup* members) {
  JSON out = summary(frame.summary, members);
  out["interfaceAddresses"] = frame.interfaceAddresses;
  std::string base64;
  appendBase64(base64, frame.frame);
  out["frame"] = std::move(base64);
  const FrameDescription description = describeFrame(frame.frame);
  JSON layers = JSON::array();
  for (const LayerDescription& described : description.layers) layers.push_back(layer(described));
  out["layers"] = std::move(layers);
  // The layers that were described are listed whether or not there is an error beside them.
  out["decodeError"] = description.decodeError ? JSON(*description.decodeError) : JSON(nullptr);
  return text(out);
}

std::vector<uint8_t> framesPcap(const std::vector<StoredFrame>& frames) {
  // The snap length covers the longest frame: a reader stops at a record
  // longer than the file says any record is.
  uint32_t snapLength = pcapSnapLength;
  // This pass comes before any writing, because the file header is written first and must already
  // hold the largest length.
  for (const StoredFrame& frame : frames) snapLength = std::max(snapLength, static_cast<uint32_t>(frame.frame.size()));
  std::vector<uint8_t> out;
  writePcapFileHeader(out, snapLength, pcapLinkTypeEthernet);
  for (const StoredFrame& frame : frames) {
    PcapRecordHeader header;
    header.seconds = static_cast<uint32_t>(frame.summary.captured.unixSeconds);
    // An exchange id is reduced to fit the microseconds, which stay below one million: 1234567 is
    // written as 234567, and smaller ids are unchanged. For other frames 123456789 nanoseconds
    // become 123456 microseconds.
    header.microseconds = frame.summary.kind == BatchKind::Unknown
                              ? static_cast<uint32_t>(frame.summary.exchangeId % 1'000'000)
                              : frame.summary.captured.nanoseconds / 1000;
    header.capturedLength = static_cast<uint32_t>(frame.frame.size());
    header.originalLength = header.capturedLength;
    writePcapRecord(out, header, frame.frame);
  }
  return out;
}

namespace {

// The part that the list and the single incident share. The member comes from the incident itself,
// whereas the exchange's name is looked up in `members` and is null without an export.
JSON incident(const Incident& incident, const MemberLookup* members) {
  JSON out;
  out["id"] = incident.id;
  out["state"] = incidentStateName(incident.state);
  out["exchange"] = incident.exchangeId;
  std::optional<std::string> exchangeName = members ? members->exchangeName(incident.exchangeId) : std::nullopt;
  out["exchangeName"] = exchangeName ? JSON(*exchangeName) : JSON(nullptr);
  out["subject"] = incident.subject;
  out["member"] =
      incident.memberAsn ? JSON{{"asn", *incident.memberAsn}, {"name", incident.memberName}} : JSON(nullptr);
  out["label"] = incident.label;
  out["opened"] = time(incident.opened);
  out["lastSeen"] = time(incident.lastSeen);
  out["resolved"] = incident.resolved ? time(*incident.resolved) : JSON(nullptr);
  out["reopenCount"] = incident.reopenCount;
  out["frames"] = incident.frames;
  return out;
}

}  // namespace

std::string incidentsJSON(const std::vector<Incident>& incidents, const MemberLookup* members) {
  JSON out = JSON::array();
  for (const Incident& one : incidents) {
    JSON item = incident(one, members);
    // The marks the list shows: who acknowledged it since it last changed
    // state, and whether a silence holds it now.
    item["acknowledged"] = one.acknowledgedBy ? JSON{{"by", *one.acknowledgedBy}} : JSON();
    item["silenced"] = one.silenced;
    out.push_back(std::move(item));
  }
  return text(out);
}

std::string incidentJSON(const IncidentDetail& detail, const MemberLookup* members, int64_t framesKeptFrom,
                         const std::vector<Silence>* silences) {
  JSON out = incident(detail.incident, members);
  out["sourceMACs"] = detail.sourceMACs;
  JSON days = JSON::array();
  // Each day is named by a full time, not by a bare date.
  for (const IncidentDay& day : detail.days) days.push_back({{"day", time(day.day)}, {"frames", day.frames}});
  out["framesPerDay"] = std::move(days);
  JSON events = JSON::array();
  JSON notes = JSON::array();
  for (const IncidentEvent& event : detail.events) {
    JSON item = {{"at", time(event.at)}, {"event", event.event}};
    // An operator's remark names its author; a note has its text.
    if (!event.author.empty()) item["author"] = event.author;
    // A note appears twice, as an event in its place among the others and in the notes list. Other
    // events are written without their text.
    if (event.event == remark::note) {
      item["text"] = event.text;
      notes.push_back({{"author", event.author}, {"at", time(event.at)}, {"text", event.text}});
    }
    events.push_back(std::move(item));
  }
  out["events"] = std::move(events);
  out["acknowledged"] =
      detail.acknowledged ? JSON{{"by", detail.acknowledged->author}, {"at", time(detail.acknowledged->at)}} : JSON();
  out["notes"] = std::move(notes);
  // A null pointer leaves out both keys. An empty list writes silenced as false with an empty
  // array.
  if (silences) {
    out["silenced"] = !silences->empty();
    JSON holding = JSON::array();
    for (const Silence& silence : *silences) {
      holding.push_back(
          {{"id", silence.id}, {"end", time(silence.ends)}, {"reason", silence.reason}, {"author", silence.author}});
    }
    out["silences"] = std::move(holding);
  }
  // Where its frames are, while they are kept.
  const Incident& i = detail.incident;
  const std::string window = "&exchange=" + std::to_string(i.exchangeId) + "&from=" + std::to_string(i.opened) +
                             "&to=" + std::to_string(i.lastSeen + 1);
  JSON evidence = JSON::array();
  for (const std::string& mac : detail.sourceMACs) {
    // Each MAC gets its own links, since a selection names one MAC. The MAC and the label are
    // encoded because they are put into a query string.
    evidence.push_back(
        {{"mac", mac},
         {"frames", "/api/frames?kind=known-bad&mac=" + urlEncode(mac) + "&label=" + urlEncode(i.label) + window},
         {"pcap", "/api/pcap?kind=known-bad&mac=" + urlEncode(mac) + "&label=" + urlEncode(i.label) + window}});
  }
  out["evidence"] = std::move(evidence);
  // With frames kept from 150, an incident of 100 to 140 says all, one of 100 to 200 says some,
  // and one opened at 150 says none. The test on lastSeen must come first, as such an incident
  // would pass the second one too.
  out["framesExpired"] = i.lastSeen < framesKeptFrom ? "all" : i.opened < framesKeptFrom ? "some" : "none";
  return text(out);
}

std::string historyJSON(const std::vector<HistoryPoint>& points, int64_t from, int64_t to, int64_t step) {
  JSON out;
  out["from"] = time(from);
  out["to"] = time(to);
  // Only a step of 86400 seconds is called a day; any other value is written as hour.
  out["step"] = step == 86400 ? "day" : "hour";
  JSON series = JSON::array();
  // The points are written in the order given, and hours or days without a point are not filled
  // in.
  for (const HistoryPoint& point : points) {
    series.push_back(
        {{"start", time(point.start)}, {"kind", point.kind}, {"label", point.label}, {"frames", point.frames}});
  }
  out["points"] = std::move(series);
  return text(out);
}

}  // namespace ixsentry::receiver
