#include "receiver/web/api_json.h"

#include "badpackettypes/base64.h"
#include "badpackettypes/json_string.h"
#include "badpackettypes/rfc3339_time.h"
#include "decoder/frame_decoder.h"
#include "decoder/mac_text.h"
#include "exchanges/ip_address.h"
#include "pcap/pcap_writer.h"

namespace ixsentry::receiver {

std::string vendorPrefix(const std::string& mac) { return mac.substr(0, 8); }

bool locallyAdministered(const std::string& mac) {
  if (mac.size() < 2) return false;
  const int firstOctet = std::stoi(mac.substr(0, 2), nullptr, 16);
  return (firstOctet & 0x02) != 0;
}

namespace {

void time(std::string& out, int64_t unixSeconds, uint32_t nanoseconds = 0) {
  if (!appendRFC3339Time(out, CaptureTime{unixSeconds, nanoseconds, 0})) out += "null";
}

void member(std::string& out, const char* name, bool first = false) {
  if (!first) out += ',';
  appendJSONString(out, name);
  out += ':';
}

void memberOf(std::string& out, const MemberDirectory* members, int64_t exchange, const std::string& mac) {
  member(out, "member");
  std::optional<MemberInfo> info = members ? members->byMAC(exchange, mac) : std::nullopt;
  if (!info) {
    out += "null";
    return;
  }
  out += '{';
  member(out, "asn", true);
  out += std::to_string(info->asn);
  member(out, "name");
  appendJSONString(out, info->name);
  out += '}';
}

void summaryMembers(std::string& out, const FrameSummary& frame, const MemberDirectory* members) {
  member(out, "id", true);
  out += std::to_string(frame.id);
  member(out, "kind");
  appendJSONString(out, batchKindName(frame.kind));
  member(out, "exchange");
  out += std::to_string(frame.exchangeId);
  member(out, "mac");
  appendJSONString(out, frame.sourceMAC);
  member(out, "vendorPrefix");
  appendJSONString(out, vendorPrefix(frame.sourceMAC));
  memberOf(out, members, frame.exchangeId, frame.sourceMAC);
  member(out, "label");
  appendJSONString(out, frame.label);
  member(out, "captured");
  time(out, frame.captured.unixSeconds, frame.captured.nanoseconds);
  member(out, "received");
  time(out, frame.receivedAt);
  member(out, "length");
  out += std::to_string(frame.length);
  member(out, "sender");
  appendJSONString(out, frame.sender);
}

std::string ipText(const IPv4Address& raw) { return IPAddress::fromIPv4(raw).text(); }
std::string ipText(const IPv6Address& raw) { return IPAddress::fromIPv6(raw).text(); }

void layersJSON(std::string& out, const std::vector<uint8_t>& bytes) {
  FrameDecoder decoder;
  const DecodeOutcome outcome = decoder.decode(bytes);
  out += '[';
  bool firstLayer = true;
  for (LayerKind kind : decoder.decodedLayers()) {
    if (!firstLayer) out += ',';
    firstLayer = false;
    out += '{';
    member(out, "layer", true);
    appendJSONString(out, layerKindName(kind));
    switch (kind) {
      case LayerKind::Ethernet:
        member(out, "source");
        appendJSONString(out, macText(decoder.ethernet().SrcMAC));
        member(out, "destination");
        appendJSONString(out, macText(decoder.ethernet().DstMAC));
        member(out, "etherType");
        out += std::to_string(decoder.ethernet().EtherType);
        break;
      case LayerKind::IPv4:
        member(out, "source");
        appendJSONString(out, ipText(decoder.ipv4().SrcIP));
        member(out, "destination");
        appendJSONString(out, ipText(decoder.ipv4().DstIP));
        member(out, "protocol");
        out += std::to_string(decoder.ipv4().Protocol);
        member(out, "ttl");
        out += std::to_string(decoder.ipv4().TTL);
        break;
      case LayerKind::IPv6:
        member(out, "source");
        appendJSONString(out, ipText(decoder.ipv6().SrcIP));
        member(out, "destination");
        appendJSONString(out, ipText(decoder.ipv6().DstIP));
        member(out, "nextHeader");
        out += std::to_string(decoder.ipv6().NextHeader);
        member(out, "hopLimit");
        out += std::to_string(decoder.ipv6().HopLimit);
        break;
      case LayerKind::TCP:
        member(out, "sourcePort");
        out += std::to_string(decoder.tcp().SrcPort);
        member(out, "destinationPort");
        out += std::to_string(decoder.tcp().DstPort);
        break;
      case LayerKind::UDP:
        member(out, "sourcePort");
        out += std::to_string(decoder.udp().SrcPort);
        member(out, "destinationPort");
        out += std::to_string(decoder.udp().DstPort);
        break;
      case LayerKind::ICMPv6:
        member(out, "type");
        out += std::to_string(decoder.icmpv6().TypeCode >> 8);
        member(out, "code");
        out += std::to_string(decoder.icmpv6().TypeCode & 0xff);
        break;
    }
    out += '}';
  }
  out += ']';
  member(out, "decodeError");
  if (outcome == DecodeOutcome::Error) appendJSONString(out, decoder.errorText());
  else out += "null";
}

}  // namespace

std::string offendersJSON(const std::vector<Offender>& offenders, int64_t from, int64_t to,
                          const MemberDirectory* members) {
  std::string out = "{";
  member(out, "from", true);
  time(out, from);
  member(out, "to");
  time(out, to);
  member(out, "exchanges");
  out += '[';
  for (size_t i = 0; i < offenders.size(); ++i) {
    const Offender& offender = offenders[i];
    const bool newExchange = i == 0 || offenders[i - 1].exchangeId != offender.exchangeId;
    if (newExchange) {
      if (i != 0) out += "]},";
      out += '{';
      member(out, "exchange", true);
      out += std::to_string(offender.exchangeId);
      member(out, "offenders");
      out += '[';
    } else {
      out += ',';
    }
    out += '{';
    member(out, "mac", true);
    appendJSONString(out, offender.sourceMAC);
    member(out, "vendorPrefix");
    appendJSONString(out, vendorPrefix(offender.sourceMAC));
    member(out, "locallyAdministered");
    out += locallyAdministered(offender.sourceMAC) ? "true" : "false";
    memberOf(out, members, offender.exchangeId, offender.sourceMAC);
    member(out, "count");
    out += std::to_string(offender.count);
    member(out, "firstSeen");
    time(out, offender.firstSeen);
    member(out, "lastSeen");
    time(out, offender.lastSeen);
    member(out, "labels");
    out += '{';
    for (size_t j = 0; j < offender.labels.size(); ++j) {
      if (j != 0) out += ',';
      appendJSONString(out, offender.labels[j].label);
      out += ':';
      out += std::to_string(offender.labels[j].count);
    }
    out += "}}";
  }
  if (!offenders.empty()) out += "]}";
  out += "]}";
  return out;
}

std::string frameSummariesJSON(const std::vector<FrameSummary>& frames, const MemberDirectory* members) {
  std::string out = "[";
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i != 0) out += ',';
    out += '{';
    summaryMembers(out, frames[i], members);
    out += '}';
  }
  out += ']';
  return out;
}

std::string frameJSON(const StoredFrame& frame, const MemberDirectory* members) {
  std::string out = "{";
  summaryMembers(out, frame.summary, members);
  member(out, "interfaceAddresses");
  out += '[';
  for (size_t i = 0; i < frame.interfaceAddresses.size(); ++i) {
    if (i != 0) out += ',';
    appendJSONString(out, frame.interfaceAddresses[i]);
  }
  out += ']';
  member(out, "frame");
  out += '"';
  appendBase64(out, frame.frame);
  out += '"';
  member(out, "layers");
  layersJSON(out, frame.frame);
  out += '}';
  return out;
}

std::vector<uint8_t> framesPcap(const std::vector<StoredFrame>& frames) {
  std::vector<uint8_t> out;
  writePcapFileHeader(out, pcapSnapLength, pcapLinkTypeEthernet);
  for (const StoredFrame& frame : frames) {
    PcapRecordHeader header;
    header.seconds = static_cast<uint32_t>(frame.summary.captured.unixSeconds);
    header.microseconds = frame.summary.kind == BatchKind::Unknown
                              ? static_cast<uint32_t>(frame.summary.exchangeId % 1'000'000)
                              : frame.summary.captured.nanoseconds / 1000;
    header.capturedLength = static_cast<uint32_t>(frame.frame.size());
    header.originalLength = header.capturedLength;
    writePcapRecord(out, header, frame.frame);
  }
  return out;
}

}  // namespace ixsentry::receiver
