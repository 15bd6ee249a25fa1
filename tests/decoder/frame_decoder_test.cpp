#include "decoder/frame_decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ixsentry {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    int value;
    if (c >= '0' && c <= '9') {
      value = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      value = c - 'a' + 10;
    } else {
      continue;  // spaces group the bytes for the reader
    }
    if (high < 0) {
      high = value;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | value));
      high = -1;
    }
  }
  return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes be16(unsigned value) { return {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)}; }

Bytes first(const Bytes& bytes, size_t count) { return Bytes(bytes.begin(), bytes.begin() + count); }

Bytes zeros(size_t count) { return Bytes(count, 0); }

// Pads to the Ethernet minimum of 60 bytes, as a sender's NIC does.
Bytes padded(Bytes frame) {
  if (frame.size() < 60) frame.resize(60, 0);
  return frame;
}

Bytes ethernet(unsigned typeOrLength) { return hex("01005e0000fb 020000000001") + be16(typeOrLength); }

// The fields of an IPv4 header that the cases vary; setters chain.
struct IPv4Header {
  uint8_t protocolValue = 17;
  uint8_t ihlValue = 5;
  std::optional<unsigned> totalLengthValue;  // default: header and payload
  unsigned flagsAndOffsetValue = 0;
  unsigned idValue = 0x1234;
  Bytes optionBytes;

  IPv4Header& protocol(uint8_t v) { return protocolValue = v, *this; }
  IPv4Header& ihl(uint8_t v) { return ihlValue = v, *this; }
  IPv4Header& totalLength(unsigned v) { return totalLengthValue = v, *this; }
  IPv4Header& flagsAndOffset(unsigned v) { return flagsAndOffsetValue = v, *this; }
  IPv4Header& id(unsigned v) { return idValue = v, *this; }
  IPv4Header& options(Bytes v) { return optionBytes = std::move(v), *this; }
};

Bytes ipv4(const IPv4Header& h, const Bytes& payload) {
  unsigned total = h.totalLengthValue.value_or(static_cast<unsigned>(20 + h.optionBytes.size() + payload.size()));
  return Bytes{static_cast<uint8_t>(0x40 | h.ihlValue), 0} + be16(total) + be16(h.idValue) +
         be16(h.flagsAndOffsetValue) + Bytes{64, h.protocolValue} + hex("0000 c0000201 e00000fb") + h.optionBytes +
         payload;
}

Bytes ipv4(uint8_t protocol, const Bytes& payload) { return ipv4(IPv4Header().protocol(protocol), payload); }

Bytes ipv6(uint8_t nextHeader, const Bytes& payload, std::optional<unsigned> payloadLength = std::nullopt) {
  return hex("6a812345") + be16(payloadLength.value_or(static_cast<unsigned>(payload.size()))) + Bytes{nextHeader, 1} +
         hex("fe800000000000000000000000000001 ff020000000000000000000000000016") + payload;
}

Bytes udp(unsigned srcPort, unsigned dstPort, const Bytes& data, std::optional<unsigned> length = std::nullopt) {
  return be16(srcPort) + be16(dstPort) + be16(length.value_or(static_cast<unsigned>(8 + data.size()))) + hex("abcd") +
         data;
}

// A TCP header with the given data offset (in words), flags byte and options.
Bytes tcp(unsigned dataOffset, uint8_t flags, const Bytes& options, const Bytes& data = {}) {
  return hex("c001 0050 00000001 00000000") + Bytes{static_cast<uint8_t>(dataOffset << 4), flags} +
         hex("faf0 0000 0000") + options + data;
}

// A multicast listener report (Type 143) behind a Hop-by-Hop header with the
// Router Alert option, as every MLDv2 host sends it.
Bytes mldReportFrame() {
  Bytes hopByHop = hex("3a00 0502 0000 0100");
  Bytes report = hex("8f00 1234 0000 0001") + hex("04000000 ff0200000000000000000000000000fb");
  return ethernet(0x86DD) + ipv6(0, hopByHop + report);
}

using L = LayerKind;
using O = DecodeOutcome;

struct DecodeCase {
  std::string name;
  Bytes frame;
  DecodeOutcome outcome;
  std::vector<LayerKind> layers;
  std::string error = "";
  bool truncated = false;
  std::function<void(const FrameDecoder&)> check = nullptr;
};

// Names the case in test listings instead of dumping the object's bytes.
void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }

std::string panic(std::string_view form) { return "panic: runtime error: " + std::string(form); }

std::vector<DecodeCase> decodeCases() {
  const Bytes llcData = hex("424203 00000000 8000020000000001 00000000 8000020000000001 8001 0000 1400 0200 0f00");
  return {
      // Ethernet and 802.3 framing.
      {"EmptyFrame", {}, O::Success, {}},
      {"ThirteenBytes", zeros(13), O::Error, {}, "Ethernet packet too small"},
      {"HeaderOnly",
       ethernet(0x0800),
       O::Success,
       {L::Ethernet},
       "",
       false,
       [](const FrameDecoder& d) {
         EXPECT_EQ(d.ethernet().EtherType, 0x0800);
         EXPECT_EQ(d.ethernet().SrcMAC, (MACAddress{2, 0, 0, 0, 0, 1}));
         EXPECT_EQ(d.ethernet().DstMAC, (MACAddress{1, 0, 0x5e, 0, 0, 0xfb}));
       }},
      {"Dot1QTagStopsAtTag",
       padded(ethernet(0x8100) + hex("0064 0800") + ipv4(17, udp(1, 2, {}))),
       O::UnsupportedLayer,
       {L::Ethernet},
       "",
       false,
       [](const FrameDecoder& d) {
         EXPECT_EQ(d.ethernet().EtherType, 0x8100);
         EXPECT_EQ(Bytes(d.ethernet().Payload.begin(), d.ethernet().Payload.begin() + 4), hex("0064 0800"));
       }},
      {"Llc802_3CutsPadding",
       padded(ethernet(38) + llcData),
       O::UnsupportedLayer,
       {L::Ethernet},
       "",
       false,
       [](const FrameDecoder& d) {
         EXPECT_EQ(d.ethernet().EtherType, EtherTypeLLC);
         EXPECT_EQ(d.ethernet().Length, 38);
         EXPECT_EQ(d.ethernet().Payload.size(), 38u);
         EXPECT_EQ(d.ethernet().Contents.size(), 14u);
       }},
      {"Llc802_3LengthZero",
       padded(ethernet(0)),
       O::Success,
       {L::Ethernet},
       "",
       false,
       [](const FrameDecoder& d) { EXPECT_TRUE(d.ethernet().Payload.empty()); }},
      {"Llc802_3LengthBeyondFrame",
       padded(ethernet(100)),
       O::UnsupportedLayer,
       {L::Ethernet},
       "",
       true,
       [](const FrameDecoder& d) { EXPECT_EQ(d.ethernet().Payload.size(), 46u); }},
      {"TypeLength05FFIsLength",
       padded(ethernet(0x05FF)),
       O::UnsupportedLayer,
       {L::Ethernet},
       "",
       true,
       [](const FrameDecoder& d) {
         EXPECT_EQ(d.ethernet().EtherType, EtherTypeLLC);
         EXPECT_EQ(d.ethernet().Length, 0x05FF);
       }},
      {"TypeLength0600IsEtherType",
       padded(ethernet(0x0600)),
       O::UnsupportedLayer,
       {L::Ethernet},
       "",
       false,
       [](const FrameDecoder& d) {
         EXPECT_EQ(d.ethernet().EtherType, 0x0600);
         EXPECT_EQ(d.ethernet().Length, 0);  // left as it was
         EXPECT_EQ(d.ethernet().Payload.size(), 46u);
       }},

      // IPv4.
      {"FirstFragment",
       padded(ethernet(0x0800) + ipv4(IPv4Header().protocol(17).flagsAndOffset(0x2000), udp(1, 2, hex("01")))),
       O::UnsupportedLayer,
       {L::Ethernet, L::IPv4},
       "",
       false,
       [](const FrameDecoder& d) {
         EXPECT_EQ(d.ipv4().Flags, 1);
         EXPECT_EQ(d.ipv4().Protocol, 17);
         EXPECT_EQ(d.ipv4().SrcIP, (IPv4Address{192, 0, 2, 1}));
         EXPECT_EQ(d.ipv4().DstIP, (IPv4Address{224, 0, 0, 251}));
       }},
      {"LaterFragment",
       padded(ethernet(0x0800) + ipv4(IPv4Header().protocol(17).flagsAndOffset(0x00B9), hex("0102"))),
       O::UnsupportedLayer,
       {L::Ethernet, L::IPv4},
       "",
       false,
       [](const FrameDecoder& d) { EXPECT_EQ(d.ipv4().FragOffset, 0xB9); }},
      {"UdpInPaddedFrame",
       padded(ethernet(0x0800) + ipv4(17, udp(1000, 2000, hex("01020304")))),
       O::UnsupportedLayer,
       {L::Ethernet, L::IPv4, L::UDP},
       "",
       false,
       [](const FrameDecoder& d) {
         EXPECT_EQ(Bytes(d.udp().Payload.begin(), d.udp().Payload.end()), hex("01020304"));
         EXPECT_EQ(d.ipv4().Payload.size(), 12u);
         EXPECT_EQ(d.ethernet().Payload.size(), 46u);
         EXPECT_EQ(d.udp().SrcPort, 1000);
         EXPECT_EQ(d.udp().DstPort, 2000);
       }},
      {"IPv4TotalLengthZeroTakesBytesPresent",
       ethernet(0x0800) + ipv4(IPv4Header().totalLength(0), udp(1, 2, {})),
       O::Success,
       {L::Ethernet, L::IPv4, L::UDP},
       "",
       false,
       [](const FrameDecoder& d) { EXPECT_EQ(d.ipv4().Length, 28); }},
      {"IPv4TotalLengthBeyondFrame",
       ethernet(0x0800) + ipv4(IPv4Header().totalLength(100), udp(1, 2, {})),
       O::Success,
       {L::Ethernet, L::IPv4, L::UDP},
       "",
       true},
      {"IPv4LengthBelow20",
       padded(ethernet(0x0800) + ipv4(IPv4Header().totalLength(16), {})),
       O::Error,
       {L::Ethernet},
       "Invalid (too small) IP length (16 < 20)"},
      {"IPv4HeaderLengthBelow5",
       padded(ethernet(0x0800) + ipv4(IPv4Header().ihl(4), {})),
       O::Error,
       {L::Ethernet},
       "Invalid (too small) IP header length (4 < 5)"},
      {"IPv4HeaderLongerThanPacket",
       padded(ethernet(0x0800) + ipv4(IPv4Header().ihl(6).totalLength(20).options(zeros(4)), {})),
       O::Error,
       {L::Ethernet},
       "Invalid IP header length > IP length (6 > 20)"},
      {"IPv4CutInsideHeader",
       ethernet(0x0800) + ipv4(IPv4Header().ihl(15).totalLength(100).options(zeros(20)), {}),
       O::Error,
       {L::Ethernet},
       "Not all IP header bytes available",
       true},
      {"IPv4TooShortForFlagsWord",
       ethernet(0x0800) + hex("4500 0014 00"),
       O::Error,
       {L::Ethernet},
       panic("slice bounds out of range [:8] with capacity 5")},
      {"IPv4TTLBeyondBytes",
       ethernet(0x0800) + hex("4500 0014 0000 0000"),
       O::Error,
       {L::Ethernet},
       panic("index out of range [8] with length 8")},
      {"IPv4OptionsValid",
       ethernet(0x0800) + ipv4(IPv4Header().ihl(7).options(hex("94040000 00000000")), udp(1, 2, {})),
       O::Success,
       {L::Ethernet, L::IPv4, L::UDP},
       "",
       false,
       [](const FrameDecoder& d) { EXPECT_EQ(d.ipv4().Contents.size(), 28u); }},
      // The walk goes on behind End of Option List and finds an option
      // claiming 8 bytes where only 2 remain in the frame.
      {"IPv4OptionWalkPastEndOfList",
       ethernet(0x0800) + ipv4(IPv4Header().ihl(6).options(hex("0000 0708")), {}),
       O::Error,
       {L::Ethernet},
       panic("slice bounds out of range [:8] with capacity 2")},
      {"IPv4OptionLengthOne",
       ethernet(0x0800) + ipv4(IPv4Header().ihl(6).options(hex("0701 0000")), udp(1, 2, {})),
       O::Error,
       {L::Ethernet},
       panic("slice bounds out of range [2:1]")},
      {"IPv4OptionLoneLastByte",
       ethernet(0x0800) + ipv4(IPv4Header().ihl(6).options(hex("0101 0107")), udp(1, 2, {})),
       O::Error,
       {L::Ethernet},
       panic("index out of range [1] with length 1")},
      {"IPv4OptionLongerThanArea",
       ethernet(0x0800) + ipv4(IPv4Header().ihl(6).options(hex("0708 0000")), udp(1, 2, {})),
       O::Error,
       {L::Ethernet},
       "IP option length exceeds remaining IP header size, option type 7 length 8"},

      // IP in IP: the inner header lands in the same record.
      {"IPv4InIPv4",
       padded(ethernet(0x0800) +
              ipv4(IPv4Header().protocol(94).id(1), ipv4(IPv4Header().protocol(17).id(2), udp(1, 2, {})))),
       O::Success,
       {L::Ethernet, L::IPv4, L::IPv4, L::UDP},
       "",
       false,
       [](const FrameDecoder& d) {
         EXPECT_EQ(d.ipv4().Id, 2);
         EXPECT_EQ(d.ipv4().Protocol, 17);
       }},
      {"IPv6InIPv4",
       ethernet(0x0800) + ipv4(41, ipv6(58, hex("8000 0000 0000 0001"))),
       O::Success,
       {L::Ethernet, L::IPv4, L::IPv6, L::ICMPv6}},
      {"IPv6InIPv6",
       ethernet(0x86DD) + ipv6(41, ipv6(17, udp(1, 2, {}))),
       O::Success,
       {L::Ethernet, L::IPv6, L::IPv6, L::UDP}},
      {"ICMPv6InIPv4",
       ethernet(0x0800) + ipv4(58, hex("8000 0000 0000 0001")),
       O::Success,
       {L::Ethernet, L::IPv4, L::ICMPv6}},

      // IPv6 and its Hop-by-Hop header.
      {"MldReportBehindHopByHop",
       mldReportFrame(),
       O::UnsupportedLayer,
       {L::Ethernet, L::IPv6, L::ICMPv6},
       "",
       // The Payload Length counts from behind the Hop-by-Hop header, so a
       // packet that fills the frame reads as truncated.
       true,
       [](const FrameDecoder& d) {
         EXPECT_EQ(d.ipv6().NextHeader, 0);
         EXPECT_TRUE(d.ipv6().HopByHopPresent);
         EXPECT_EQ(d.ipv6().HopByHopNextHeader, 58);
         EXPECT_EQ(d.ipv6().HopByHopLength, 8u);
         EXPECT_EQ(d.ipv6().Contents.size(), 48u);
         EXPECT_EQ(d.ipv6().Version, 6);
         EXPECT_EQ(d.ipv6().TrafficClass, 0xa8);
         EXPECT_EQ(d.ipv6().FlowLabel, 0x12345u);
         EXPECT_EQ(d.icmpv6().TypeCode, 143 * 256);
         EXPECT_EQ(d.icmpv6().Checksum, 0x1234);
         EXPECT_EQ(d.icmpv6().Payload.size(), 20u);
       }},
      {"SecondHopByHopHasNoDecoder",
       ethernet(0x86DD) + ipv6(0, hex("0000 0104 00000000 3a00 0104 00000000")),
       O::UnsupportedLayer,
       {L::Ethernet, L::IPv6},
       "",
       true},
      {"HopByHopMissing",
       ethernet(0x86DD) + ipv6(0, {}, 8),
       O::Error,
       {L::Ethernet},
       panic("index out of range [0] with length 0")},
      {"HopByHopOptionPastHeader",
       ethernet(0x86DD) + ipv6(0, hex("1100 0508 0000 0000") + zeros(16)),
       O::Error,
       {L::Ethernet},
       panic("slice bounds out of range [10:6]")},
      {"Jumbogram",
       ethernet(0x86DD) + ipv6(0, hex("1100 c204 00000010") + udp(1, 2, zeros(8), 0), 0),
       O::UnsupportedLayer,
       {L::Ethernet, L::IPv6, L::UDP},
       "",
       false,
       [](const FrameDecoder& d) {
         EXPECT_EQ(d.ipv6().Payload.size(), 16u);
         EXPECT_EQ(d.udp().Payload.size(), 8u);
       }},
      {"JumbogramLongerThanFrame",
       ethernet(0x86DD) + ipv6(0, hex("1100 c204 000003e8") + udp(1, 2, zeros(8), 0), 0),
       O::UnsupportedLayer,
       {L::Ethernet, L::IPv6, L::UDP},
       "",
       true,
       [](const FrameDecoder& d) { EXPECT_EQ(d.ipv6().Payload.size(), 16u); }},
      {"JumbogramWithoutOption",
       ethernet(0x86DD) + ipv6(0, hex("1100 0104 00000000") + udp(1, 2, {}), 0),
       O::Error,
       {L::Ethernet},
       "IPv6 length 0, but HopByHop header does not have jumbogram option"},
      {"JumboOptionNotFourBytes",
       ethernet(0x86DD) + ipv6(0, hex("1100 c202 0000 0100") + udp(1, 2, {}), 0),
       O::Error,
       {L::Ethernet},
       "Invalid jumbo packet option length"},
      {"IPv6LengthZeroUdp",
       ethernet(0x86DD) + ipv6(17, udp(1, 2, {}), 0),
       O::Error,
       {L::Ethernet},
       "IPv6 length 0, but next header is UDP, not HopByHop"},
      {"IPv6LengthZeroUnknown",
       ethernet(0x86DD) + ipv6(200, udp(1, 2, {}), 0),
       O::Error,
       {L::Ethernet},
       "IPv6 length 0, but next header is UnknownIPProtocol(200), not HopByHop"},
      {"IPv6ThirtyBytes",
       ethernet(0x86DD) + first(ipv6(17, {}), 30),
       O::Error,
       {L::Ethernet},
       panic("slice bounds out of range [:40] with capacity 30")},
      {"IPv6SixBytes",
       ethernet(0x86DD) + hex("6000 0000 0008"),
       O::Error,
       {L::Ethernet},
       panic("index out of range [6] with length 6"),
       false,
       [](const FrameDecoder& d) {
         EXPECT_EQ(d.ipv6().Version, 6);
         EXPECT_EQ(d.ipv6().Length, 8);
       }},

      // UDP.
      {"UdpNoData", ethernet(0x0800) + ipv4(17, udp(1, 2, {})), O::Success, {L::Ethernet, L::IPv4, L::UDP}},
      {"UdpToDns",
       ethernet(0x0800) + ipv4(17, udp(1, 53, hex("0001"))),
       O::UnsupportedLayer,
       {L::Ethernet, L::IPv4, L::UDP}},
      {"UdpLengthZeroRunsToEnd",
       ethernet(0x0800) + ipv4(17, udp(1, 2, hex("0102"), 0)),
       O::UnsupportedLayer,
       {L::Ethernet, L::IPv4, L::UDP},
       "",
       false,
       [](const FrameDecoder& d) { EXPECT_EQ(d.udp().Payload.size(), 2u); }},
      {"UdpLengthOne",
       ethernet(0x0800) + ipv4(17, udp(1, 2, {}, 1)),
       O::Error,
       {L::Ethernet, L::IPv4},
       "UDP packet too small: 1 bytes"},
      {"UdpLengthFive",
       ethernet(0x0800) + ipv4(17, udp(1, 2, {}, 5)),
       O::Error,
       {L::Ethernet, L::IPv4},
       "UDP packet too small: 5 bytes"},
      {"UdpLengthSeven",
       ethernet(0x0800) + ipv4(17, udp(1, 2, {}, 7)),
       O::Error,
       {L::Ethernet, L::IPv4},
       "UDP packet too small: 7 bytes"},
      {"UdpLengthBeyondPacket",
       ethernet(0x0800) + ipv4(17, udp(1, 2, hex("01020304"), 100)),
       O::UnsupportedLayer,
       {L::Ethernet, L::IPv4, L::UDP},
       "",
       true,
       [](const FrameDecoder& d) { EXPECT_EQ(d.udp().Payload.size(), 4u); }},
      // Total Length 24 leaves the UDP layer 4 bytes; length and checksum
      // come from the zero padding and the payload cannot start.
      {"UdpHeaderReadFromPadding",
       padded(ethernet(0x0800) + ipv4(IPv4Header().totalLength(24), hex("0035 0036"))),
       O::Error,
       {L::Ethernet, L::IPv4},
       panic("slice bounds out of range [8:4]"),
       false,
       [](const FrameDecoder& d) {
         EXPECT_EQ(d.udp().SrcPort, 53);
         EXPECT_EQ(d.udp().DstPort, 54);
         EXPECT_EQ(d.udp().Length, 0);
       }},

      // TCP.
      {"TcpSynWithOptions",
       ethernet(0x0800) + ipv4(6, tcp(7, 0x02, hex("020405b4 01030307"))),
       O::Success,
       {L::Ethernet, L::IPv4, L::TCP},
       "",
       false,
       [](const FrameDecoder& d) {
         EXPECT_TRUE(d.tcp().SYN);
         EXPECT_FALSE(d.tcp().ACK);
         EXPECT_EQ(d.tcp().DataOffset, 7);
         EXPECT_EQ(d.tcp().DstPort, 80);
         EXPECT_EQ(d.tcp().Window, 0xfaf0);
         EXPECT_EQ(d.tcp().Contents.size(), 28u);
       }},
      {"TcpWithData",
       ethernet(0x0800) + ipv4(6, tcp(5, 0x18, {}, hex("474554"))),
       O::UnsupportedLayer,
       {L::Ethernet, L::IPv4, L::TCP},
       "",
       false,
       [](const FrameDecoder& d) {
         EXPECT_TRUE(d.tcp().PSH);
         EXPECT_TRUE(d.tcp().ACK);
       }},
      {"TcpDataOffset4",
       ethernet(0x0800) + ipv4(6, tcp(4, 0x02, {})),
       O::Error,
       {L::Ethernet, L::IPv4},
       "Invalid TCP data offset 4 < 5"},
      {"TcpDataOffsetBeyondPacket",
       ethernet(0x0800) + ipv4(6, tcp(15, 0x02, {})),
       O::Error,
       {L::Ethernet, L::IPv4},
       "TCP data offset greater than packet length",
       true,
       [](const FrameDecoder& d) {
         EXPECT_EQ(d.tcp().Contents.size(), 20u);
         EXPECT_TRUE(d.tcp().Payload.empty());
       }},
      {"TcpOptionLengthOne",
       ethernet(0x0800) + ipv4(6, tcp(6, 0x02, hex("0201 0000"))),
       O::Error,
       {L::Ethernet, L::IPv4},
       "Invalid TCP option length 1 < 2"},
      {"TcpOptionPastEndOfList",
       ethernet(0x0800) + ipv4(6, tcp(6, 0x02, hex("0000 0201"))),
       O::Error,
       {L::Ethernet, L::IPv4},
       "Invalid TCP option length 1 < 2"},
      {"TcpOptionLongerThanArea",
       ethernet(0x0800) + ipv4(6, tcp(6, 0x02, hex("0208 05b4"))),
       O::Error,
       {L::Ethernet, L::IPv4},
       "Invalid TCP option length 8 exceeds remaining 4 bytes"},
      {"TcpOptionLoneLastByte",
       ethernet(0x0800) + ipv4(6, tcp(6, 0x02, hex("0101 0102"))),
       O::Error,
       {L::Ethernet, L::IPv4},
       panic("index out of range [1] with length 1")},

      // ICMPv6.
      {"RouterAdvertisement",
       ethernet(0x86DD) + ipv6(58, hex("8600 0000 4000 0708 00000000 00000000")),
       O::UnsupportedLayer,
       {L::Ethernet, L::IPv6, L::ICMPv6},
       "",
       false,
       [](const FrameDecoder& d) {
         EXPECT_EQ(d.icmpv6().TypeCode, 0x8600);
         EXPECT_EQ(d.icmpv6().Rest, (std::array<uint8_t, 4>{0x40, 0, 7, 8}));
       }},
      {"ICMPv6FourBytesAtFrameEnd",
       ethernet(0x86DD) + ipv6(58, hex("8000 0000")),
       O::Error,
       {L::Ethernet, L::IPv6},
       panic("slice bounds out of range [:8] with capacity 4")},
  };
}

class FrameDecoderCases : public testing::TestWithParam<DecodeCase> {};

TEST_P(FrameDecoderCases, DecodesToExpectedLayersAndOutcome) {
  const DecodeCase& c = GetParam();
  FrameDecoder decoder;
  EXPECT_EQ(decoder.decode(c.frame), c.outcome);
  EXPECT_EQ(decoder.decodedLayers(), c.layers);
  EXPECT_EQ(decoder.errorText(), c.error);
  EXPECT_EQ(decoder.truncated(), c.truncated);
  if (c.check) c.check(decoder);
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameDecoderCases, testing::ValuesIn(decodeCases()),
                         [](const testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

// Protocols the classifier matches on IP fields alone: the IP layer is the
// last one decoded.
TEST(FrameDecoderTest, IPPayloadsWithoutDecoderEndAfterIPLayer) {
  FrameDecoder decoder;
  for (uint8_t protocol : {1, 2, 4, 89, 103, 112}) {
    SCOPED_TRACE(testing::Message() << "IPv4 protocol " << int{protocol});
    EXPECT_EQ(decoder.decode(padded(ethernet(0x0800) + ipv4(protocol, hex("11000000 00000000")))),
              DecodeOutcome::UnsupportedLayer);
    EXPECT_EQ(decoder.decodedLayers(), (DecodedLayers{L::Ethernet, L::IPv4}));
    EXPECT_EQ(decoder.ipv4().Protocol, protocol);
  }
  for (uint8_t nextHeader : {43, 44, 60}) {
    SCOPED_TRACE(testing::Message() << "IPv6 next header " << int{nextHeader});
    EXPECT_EQ(decoder.decode(ethernet(0x86DD) + ipv6(nextHeader, hex("3a00 0000 0000 0000 8000 0000 0000 0000"))),
              DecodeOutcome::UnsupportedLayer);
    EXPECT_EQ(decoder.decodedLayers(), (DecodedLayers{L::Ethernet, L::IPv6}));
  }
}

// Only for diagnostics, but the lookup runs on every UnsupportedLayer outcome.
TEST(FrameDecoderTest, UnsupportedLayerNamesTheLayerWithoutDecoder) {
  struct Case {
    Bytes frame;
    const char* name;
  };
  const Case cases[] = {
      {padded(ethernet(0x8100) + hex("0064 0800")), "Dot1Q"},
      {padded(ethernet(38)), "LLC"},
      {padded(ethernet(0x0800) + ipv4(IPv4Header().flagsAndOffset(0x2000), hex("0102"))), "Fragment"},
      {padded(ethernet(0x0800) + ipv4(89, hex("0201"))), "UnknownIPProtocol"},
      {ethernet(0x86DD) + ipv6(60, hex("3a00 0104 00000000")), "IPv6Destination"},
      {ethernet(0x0800) + ipv4(17, udp(1, 53, hex("0001"))), "DNS"},
      {ethernet(0x0800) + ipv4(6, tcp(5, 0x18, {}, hex("474554"))), "Payload"},
  };
  FrameDecoder decoder;
  for (const Case& c : cases) {
    ASSERT_EQ(decoder.decode(c.frame), DecodeOutcome::UnsupportedLayer) << c.name;
    EXPECT_STREQ(decoder.unsupportedLayerName(), c.name);
  }
  ASSERT_EQ(decoder.decode(ethernet(0x0800) + ipv4(17, udp(1, 2, {}))), DecodeOutcome::Success);
  EXPECT_STREQ(decoder.unsupportedLayerName(), "");
}

// A failing decode overwrites the fields read before the failure and leaves
// the rest as the previous frame left them; the decoder stays usable.
TEST(FrameDecoderTest, FailureKeepsEarlierFieldsAndOlderValues) {
  FrameDecoder decoder;
  const Bytes first = ethernet(0x86DD) + ipv6(17, udp(1, 2, {}));
  ASSERT_EQ(decoder.decode(first), DecodeOutcome::Success);
  ASSERT_EQ(decoder.ipv6().HopLimit, 1);

  // Only six IPv6 bytes, from another sender: Next Header is the first
  // single-byte read behind them.
  const Bytes cut = hex("333300000001 0200000000aa 86dd") + hex("6123 4567 0099");
  EXPECT_EQ(decoder.decode(cut), DecodeOutcome::Error);
  EXPECT_EQ(decoder.errorText(), panic("index out of range [6] with length 6"));
  EXPECT_EQ(decoder.decodedLayers(), (DecodedLayers{L::Ethernet}));
  EXPECT_EQ(decoder.ethernet().SrcMAC, (MACAddress{2, 0, 0, 0, 0, 0xaa}));
  EXPECT_EQ(decoder.ipv6().TrafficClass, 0x12);
  EXPECT_EQ(decoder.ipv6().FlowLabel, 0x34567u);
  EXPECT_EQ(decoder.ipv6().Length, 0x99);
  EXPECT_EQ(decoder.ipv6().NextHeader, 17);  // older value
  EXPECT_EQ(decoder.ipv6().HopLimit, 1);     // older value
  EXPECT_EQ(decoder.udp().SrcPort, 1);       // not reached at all

  // Too short for Ethernet: nothing at all is stored.
  EXPECT_EQ(decoder.decode(zeros(13)), DecodeOutcome::Error);
  EXPECT_EQ(decoder.ethernet().SrcMAC, (MACAddress{2, 0, 0, 0, 0, 0xaa}));
  EXPECT_TRUE(decoder.decodedLayers().empty());

  // The next good frame clears the error and the truncated flag.
  ASSERT_EQ(decoder.decode(ethernet(0x0800) + ipv4(IPv4Header().totalLength(100), udp(1, 2, {}))),
            DecodeOutcome::Success);
  ASSERT_TRUE(decoder.truncated());
  EXPECT_EQ(decoder.decode(first), DecodeOutcome::Success);
  EXPECT_EQ(decoder.errorText(), "");
  EXPECT_FALSE(decoder.truncated());
  EXPECT_EQ(decoder.decodedLayers(), (DecodedLayers{L::Ethernet, L::IPv6, L::UDP}));
}

// Hop-by-Hop present is cleared by an IPv6 decode that passes the addresses,
// even when the packet then fails.
TEST(FrameDecoderTest, HopByHopFlagClearedByLaterIPv6Packet) {
  FrameDecoder decoder;
  ASSERT_EQ(decoder.decode(mldReportFrame()), DecodeOutcome::UnsupportedLayer);
  ASSERT_TRUE(decoder.ipv6().HopByHopPresent);
  EXPECT_EQ(decoder.decode(ethernet(0x86DD) + ipv6(17, udp(1, 2, {}), 0)), DecodeOutcome::Error);
  EXPECT_FALSE(decoder.ipv6().HopByHopPresent);
}

TEST(FrameDecoderTest, LayerKindNames) {
  EXPECT_STREQ(layerKindName(LayerKind::Ethernet), "Ethernet");
  EXPECT_STREQ(layerKindName(LayerKind::IPv4), "IPv4");
  EXPECT_STREQ(layerKindName(LayerKind::IPv6), "IPv6");
  EXPECT_STREQ(layerKindName(LayerKind::TCP), "TCP");
  EXPECT_STREQ(layerKindName(LayerKind::UDP), "UDP");
  EXPECT_STREQ(layerKindName(LayerKind::ICMPv6), "ICMPv6");
}

}  // namespace
}  // namespace ixsentry
