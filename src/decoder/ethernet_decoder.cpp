// Ethernet II and IEEE 802.3 framing.
#include "decoder/layer_decoders.h"

namespace ixsentry {

namespace {

constexpr size_t ethernetHeaderSize = 14;
// Type/length values below this are 802.3 lengths; 0x05FF is still a length.
constexpr uint16_t firstEtherType = 0x0600;
constexpr uint16_t etherTypeIPv4 = 0x0800;
constexpr uint16_t etherTypeIPv6 = 0x86DD;

}  // namespace

bool decodeEthernet(const LayerReader& in, EthernetLayer& ethernet) {
  if (in.available() < ethernetHeaderSize) return in.report().fail("Ethernet packet too small");
  uint16_t typeOrLength = 0;
  if (!in.copy(0, ethernet.DstMAC) || !in.copy(6, ethernet.SrcMAC) || !in.be16(12, typeOrLength)) return false;
  ethernet.Contents = in.bytes(0, ethernetHeaderSize);
  ethernet.Payload = in.bytes(ethernetHeaderSize, in.available());
  if (typeOrLength >= firstEtherType) {
    // Ethernet II: the payload keeps any padding and trailer; inner length
    // fields cut them off where they know the real size.
    ethernet.EtherType = typeOrLength;
    return true;
  }
  // 802.3: the length says where the LLC data ends and the padding begins.
  ethernet.Length = typeOrLength;
  ethernet.EtherType = EtherTypeLLC;
  if (ethernet.Payload.size() > typeOrLength) {
    ethernet.Payload = ethernet.Payload.first(typeOrLength);
  } else if (ethernet.Payload.size() < typeOrLength) {
    in.report().truncated = true;
  }
  return true;
}

std::optional<LayerKind> nextAfter(const EthernetLayer& ethernet) {
  if (ethernet.EtherType == etherTypeIPv4) return LayerKind::IPv4;
  if (ethernet.EtherType == etherTypeIPv6) return LayerKind::IPv6;
  return std::nullopt;
}

const char* unsupportedAfter(const EthernetLayer& ethernet) {
  switch (ethernet.EtherType) {
    case EtherTypeLLC: return "LLC";
    case 0x8100: return "Dot1Q";
    case 0x0806: return "ARP";
    case 0x88CC: return "LinkLayerDiscovery";
    case 0x8863: return "PPPoEDiscovery";
    case 0x8864: return "PPPoESession";
    default: return "UnknownEthernetType";
  }
}

}  // namespace ixsentry
