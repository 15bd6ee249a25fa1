/*
 * Turns a frame's raw bytes into data ready for display. describeFrame runs a fresh inspector over
 * the bytes, copies the fields of each decoded layer into plain texts and numbers, and adds how
 * decoding ended and what the rules concluded. layerDetails later renders one such layer as a line
 * and no longer needs the decoder.
 */
#include "receiver/core/frame_description.h"

#include <cstdio>

#include "decoder/mac_text.h"
#include "exchanges/ip_address.h"
#include "rules/frame_inspector.h"

namespace ixsentry::receiver {

namespace {

// Only a Known frame leaves the switch; the other dispositions return their fixed sentence. Two
// labels A and B give "reported as A, B".
std::string ruleVerdict(const InspectedFrame& inspected) {
  switch (inspected.disposition) {
    case Disposition::Skipped: return "not judged: the daemon skips frames that do not decode";
    case Disposition::Experiment: return "an experiment packet";
    case Disposition::Unknown: return "no rule matches";
    case Disposition::Known: break;
  }
  if (inspected.labels.empty()) return "known, not reported";
  std::string text = "reported as ";
  for (size_t i = 0; i < inspected.labels.size(); ++i)
    text += (i > 0 ? ", " : "") + std::string(labelText(inspected.labels[i]));
  return text;
}

// Reads the decoder's struct for the given kind, so it is meant for kinds the decoder lists as
// decoded, which is what describeFrame passes.
LayerDescription describeLayer(const FrameDecoder& decoder, LayerKind kind) {
  switch (kind) {
    case LayerKind::Ethernet: {
      const EthernetLayer& e = decoder.ethernet();
      return {kind, EthernetFields{macText(e.SrcMAC), macText(e.DstMAC), e.EtherType, e.Length}};
    }
    case LayerKind::IPv4: {
      const IPv4Layer& ip = decoder.ipv4();
      return {kind, IPv4Fields{IPAddress::fromIPv4(ip.SrcIP).text(), IPAddress::fromIPv4(ip.DstIP).text(), ip.Protocol,
                               ip.TTL}};
    }
    case LayerKind::IPv6: {
      const IPv6Layer& ip = decoder.ipv6();
      return {kind, IPv6Fields{IPAddress::fromIPv6(ip.SrcIP).text(), IPAddress::fromIPv6(ip.DstIP).text(),
                               ip.NextHeader, ip.HopLimit}};
    }
    case LayerKind::TCP: return {kind, PortFields{decoder.tcp().SrcPort, decoder.tcp().DstPort}};
    case LayerKind::UDP: return {kind, PortFields{decoder.udp().SrcPort, decoder.udp().DstPort}};
    case LayerKind::ICMPv6:
      // TypeCode holds the type in its high byte and the code in its low one: 0x8700 gives type
      // 135, code 0.
      return {kind, ICMPv6Fields{static_cast<uint8_t>(decoder.icmpv6().TypeCode >> 8),
                                 static_cast<uint8_t>(decoder.icmpv6().TypeCode & 0xff)}};
  }
  return {kind, PortFields{}};
}

std::string hex16(unsigned value) {
  // Room for "0x", four digits and the terminator, which any 16-bit value fits: 2048 becomes
  // "0x0800".
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", value);
  return text;
}

}  // namespace

std::string layerDetails(const LayerDescription& layer) {
  return std::visit(
      [](const auto& f) -> std::string {
        using Fields = std::decay_t<decltype(f)>;
        // The type held in the variant picks the text, not layer.kind. The last else takes
        // ICMPv6Fields, so a new alternative needs its own branch before it.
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

FrameDescription describeFrame(std::span<const uint8_t> frame) {
  // The inspector lives only for this call, so the description holds its own copies and nothing
  // that points into the decoder.
  FrameInspector inspector;
  const InspectedFrame& inspected = inspector.inspect(frame, CaptureInfo{});
  const FrameDecoder& decoder = *inspected.decoder;
  FrameDescription description;
  for (LayerKind kind : decoder.decodedLayers()) description.layers.push_back(describeLayer(decoder, kind));
  // An outcome is one or the other, so at most one of these two texts is set. The layers decoded
  // before the stop are kept in both cases.
  if (inspected.outcome == DecodeOutcome::Error) description.decodeError = decoder.errorText();
  if (inspected.outcome == DecodeOutcome::UnsupportedLayer) description.undecodedLayer = decoder.unsupportedLayerName();
  description.ruleVerdict = ruleVerdict(inspected);
  return description;
}

}  // namespace ixsentry::receiver
