// Decodes arbitrary bytes as a captured frame and walks the rule table over
// the result, as the classifier does for every frame a session reads. Checks
// what must hold whatever the frame:
// - every reported label is one of the table's, and comes from a layer that
//   this frame lists, in walk order;
// - a report implies that the frame counts as identified;
// - an experiment packet is exactly a listed IP header addressed to an
//   experiment host, and nothing is reported from the layers behind it;
// - the verdict depends on this frame alone: a decoder that has just decoded
//   other frames (whose leftovers sit in the records this frame does not
//   reach) judges it exactly as a fresh one does.

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <span>
#include <vector>

#include "decoder/frame_decoder.h"
#include "fuzz_invariant.h"
#include "rules/rule_table.h"

namespace {

using ixsentry::DecodeOutcome;
using ixsentry::FrameDecoder;
using ixsentry::FrameVerdict;
using ixsentry::IPv4Address;
using ixsentry::IPv6Address;
using ixsentry::LayerKind;

using ixsentry::fuzzing::require;

// The labels of the reporting rules, by the layer whose test reports them.
struct LabelOrigin {
  const char* label;
  std::initializer_list<LayerKind> layers;
};
const LabelOrigin labelOrigins[] = {
    {"ES-IS", {LayerKind::Ethernet}},
    {"IS-IS", {LayerKind::Ethernet}},
    {"STP", {LayerKind::Ethernet}},
    {"PPOE", {LayerKind::Ethernet}},
    {"LLDP", {LayerKind::Ethernet}},
    {"IEEE 802.1Q", {LayerKind::Ethernet}},
    {"RoMON", {LayerKind::Ethernet}},
    {"DEC-MOP", {LayerKind::Ethernet}},
    {"CDP", {LayerKind::Ethernet}},
    {"OSPF", {LayerKind::IPv4}},
    {"PIM", {LayerKind::IPv4, LayerKind::IPv6}},
    {"VRRP", {LayerKind::IPv4}},
    {"OSPFv3", {LayerKind::IPv6}},
    {"RA", {LayerKind::ICMPv6}},
    {"MikroTik MAC-Telnet", {LayerKind::UDP}},
    {"DHCPv4", {LayerKind::UDP}},
    {"DHCPv6", {LayerKind::UDP}},
    {"LDP", {LayerKind::UDP}},
    {"Broadcast NTP", {LayerKind::UDP}},
    {"NetBIOS", {LayerKind::UDP}},
    {"MikroTik Discovery", {LayerKind::UDP}},
    {"MDNS", {LayerKind::UDP}},
    {"LLMNR", {LayerKind::UDP}},
    {"SSDP", {LayerKind::UDP}},
    {"DNS-Broadcast", {LayerKind::UDP}},
};

const LabelOrigin& originOf(const char* label) {
  require(label != nullptr, "a null label");
  for (const LabelOrigin& origin : labelOrigins) {
    if (std::strcmp(origin.label, label) == 0) return origin;
  }
  std::fprintf(stderr, "unknown label \"%s\"\n", label);
  require(false, "a label outside the rule table");
  std::abort();
}

bool reportedAt(const LabelOrigin& origin, LayerKind kind) {
  for (LayerKind layer : origin.layers) {
    if (layer == kind) return true;
  }
  return false;
}

// What one walk produced. More reports than this cannot come from one frame
// of the sizes fuzzed; the walk would have to repeat layers hundreds of times.
struct Judgement {
  FrameVerdict verdict;
  std::array<const char*, 512> labels{};
  size_t count = 0;
};

Judgement judge(const FrameDecoder& decoder, const IPv4Address& experiment4, const IPv6Address& experiment6) {
  Judgement judgement;
  auto collect = [&judgement](ixsentry::Label label) {
    require(judgement.count < judgement.labels.size(), "too many reports for one frame");
    judgement.labels[judgement.count++] = ixsentry::labelText(label);
  };
  judgement.verdict = ixsentry::matchRules(decoder, {experiment4, experiment6}, collect);
  return judgement;
}

// The experiment hosts the daemon was built with; a host text that did not
// parse would leave zeros and make the experiment rules untestable.
const ixsentry::ExperimentHosts& experimentHosts() {
  const ixsentry::ExperimentHosts& hosts = ixsentry::builtInExperimentHosts();
  require(hosts.ipv4 != IPv4Address{}, "experiment IPv4 host does not parse");
  require(hosts.ipv6 != IPv6Address{}, "experiment IPv6 host does not parse");
  return hosts;
}

// Frames that leave in the records the values the rules look for (broadcast
// and all-nodes destinations, experiment hosts, rule ports and types), so that
// a rule reading a record its frame did not fill shows up as a difference.
using Frame = std::vector<uint8_t>;

void append(Frame& frame, std::initializer_list<uint8_t> bytes) { frame.insert(frame.end(), bytes); }
void append(Frame& frame, std::span<const uint8_t> bytes) { frame.insert(frame.end(), bytes.begin(), bytes.end()); }

Frame ethernet(uint16_t etherType) {
  // Room for the headers that follow from the start. Appending to a vector
  // GCC 12 has just seen filled to its exact size also draws its false
  // out-of-bounds report in optimised builds.
  Frame frame;
  frame.reserve(128);
  append(frame, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01,
                 static_cast<uint8_t>(etherType >> 8), static_cast<uint8_t>(etherType)});
  return frame;
}

void ipv4(Frame& frame, uint8_t protocol, const IPv4Address& destination, uint16_t payloadLength) {
  const uint16_t total = static_cast<uint16_t>(20 + payloadLength);
  append(frame, {0x45, 0, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), 0, 0, 0, 0, 1, protocol, 0, 0,
                 192, 0, 2, 1});
  append(frame, destination);
}

void ipv6(Frame& frame, uint8_t nextHeader, const IPv6Address& destination, uint16_t payloadLength) {
  append(frame,
         {0x60, 0, 0, 0, static_cast<uint8_t>(payloadLength >> 8), static_cast<uint8_t>(payloadLength), nextHeader, 1});
  append(frame, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  append(frame, destination);
}

std::vector<Frame> primers(const IPv4Address& experiment4, const IPv6Address& experiment6) {
  const IPv4Address broadcast = {255, 255, 255, 255};
  std::vector<Frame> frames;
  // IPv4 to 255.255.255.255 carrying IPv6 to ff02::1 carrying UDP 546 -> 5678.
  Frame tunnelled = ethernet(0x0800);
  ipv4(tunnelled, 41, broadcast, 40 + 12);
  ipv6(tunnelled, 17, ixsentry::IPv6AllNodes, 12);
  append(tunnelled, {0x02, 0x22, 0x16, 0x2e, 0, 12, 0, 0, 0x01, 0x00, 0x02, 0x00});
  frames.push_back(tunnelled);
  // ICMP to the experiment IPv4 host.
  Frame echo4 = ethernet(0x0800);
  ipv4(echo4, 1, experiment4, 8);
  append(echo4, {8, 0, 0, 0, 0, 0, 0, 0});
  frames.push_back(echo4);
  // A router advertisement to the experiment IPv6 host.
  Frame ra = ethernet(0x86dd);
  ipv6(ra, 58, experiment6, 16);
  append(ra, {134, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  frames.push_back(ra);
  // LLDP: an Ethernet record with a rule EtherType and a payload.
  Frame lldp = ethernet(0x88cc);
  append(lldp, {0x02, 0x07, 0x04, 0, 0, 0, 0, 0, 0});
  frames.push_back(lldp);
  for (const Frame& frame : frames) {
    FrameDecoder decoder;
    require(decoder.decode(frame) != DecodeOutcome::Error, "a primer frame does not decode");
  }
  return frames;
}

bool isExperimentLayer(const FrameDecoder& decoder, LayerKind kind, const IPv4Address& experiment4,
                       const IPv6Address& experiment6) {
  if (kind == LayerKind::IPv4) return decoder.ipv4().Protocol == 1 && decoder.ipv4().DstIP == experiment4;
  if (kind == LayerKind::IPv6) return decoder.ipv6().NextHeader == 58 && decoder.ipv6().DstIP == experiment6;
  return false;
}

void requireConsistent(const FrameDecoder& decoder, const Judgement& judgement, const IPv4Address& experiment4,
                       const IPv6Address& experiment6) {
  const auto& layers = decoder.decodedLayers();
  // Where the walk must have stopped: after the first listed IP header
  // addressed to an experiment host.
  size_t stop = layers.size();
  bool experiment = false;
  for (size_t i = 0; i < layers.size() && !experiment; ++i) {
    if (isExperimentLayer(decoder, layers[i], experiment4, experiment6)) {
      stop = i + 1;
      experiment = true;
    }
  }
  require(judgement.verdict.experimentPacket == experiment, "experiment verdict differs from the frame's addresses");
  if (judgement.count > 0) require(judgement.verdict.identified, "a report without the frame being identified");

  // Labels in walk order, each from a listed layer before the stop.
  size_t at = 0;
  for (size_t i = 0; i < judgement.count; ++i) {
    const LabelOrigin& origin = originOf(judgement.labels[i]);
    while (at < stop && !reportedAt(origin, layers[at])) ++at;
    require(at < stop, "a label from a layer not listed, out of walk order, or behind an experiment header");
  }
}

bool sameJudgement(const Judgement& a, const Judgement& b) {
  if (a.verdict.identified != b.verdict.identified || a.verdict.experimentPacket != b.verdict.experimentPacket) {
    return false;
  }
  if (a.count != b.count) return false;
  for (size_t i = 0; i < a.count; ++i) {
    if (std::strcmp(a.labels[i], b.labels[i]) != 0) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const IPv4Address experiment4 = experimentHosts().ipv4;
  static const IPv6Address experiment6 = experimentHosts().ipv6;
  static const std::vector<Frame> primerFrames = primers(experiment4, experiment6);
  // Reused for every input, as a session reuses its decoder: before this
  // frame it has decoded the previous input and a primer frame, each primer
  // in turn, so that every kind of leftover meets every frame.
  static FrameDecoder reused;

  const std::span<const uint8_t> frame(data, size);
  FrameDecoder fresh;
  const DecodeOutcome outcome = fresh.decode(frame);
  if (outcome == DecodeOutcome::Error) return 0;  // logged and skipped, never judged
  const Judgement judgement = judge(fresh, experiment4, experiment6);
  requireConsistent(fresh, judgement, experiment4, experiment6);
  if (fresh.decodedLayers().empty()) {
    require(judgement.count == 0 && !judgement.verdict.identified && !judgement.verdict.experimentPacket,
            "a verdict for an empty frame");
  }

  for (const Frame& primer : primerFrames) {
    reused.decode(primer);
    require(reused.decode(frame) == outcome, "decode outcome depends on earlier frames");
    require(reused.decodedLayers() == fresh.decodedLayers(), "decoded layers depend on earlier frames");
    require(sameJudgement(judge(reused, experiment4, experiment6), judgement), "verdict depends on earlier frames");
  }
  return 0;
}
