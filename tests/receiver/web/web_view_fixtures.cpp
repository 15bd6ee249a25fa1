// Writes uploads in the daemon's exact form for the web view's browser test,
// with the daemon's own JSON writer, pcap writer and sample timestamps, so
// the fixtures cannot drift from what a real daemon posts. The test describes
// the records; this program only turns them into the wire form.
//
//   receiver_web_view_fixtures known-bad < records > batch.json
//     one record per line, tab-separated:
//     LABEL  SOURCE-MAC  UNIX-SECONDS  NANOSECONDS  FRAME  ADDRESSES
//     (ADDRESSES: the capturing interface's addresses, comma-separated;
//     empty for none)
//   receiver_web_view_fixtures unknown < samples > batch.pcap
//     one sample per line: FRAME  SOURCE-MAC  EXCHANGE-ID
//     (taken now, as the collector stamps them)
//
// FRAME names one of the frames below, sent from SOURCE-MAC.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "pcap/pcap_writer.h"
#include "support/frame_builder.h"
#include "wire/json_form.h"
#include "wire/sample_timestamp.h"

using namespace ixsentry;
using namespace ixsentry::testing;

namespace {

// An OSPFv2 hello to AllSPFRouters: header (version 2, type 1, 44 bytes,
// router id, area 0) and the hello body (mask, 10 s hello, 40 s dead).
Bytes ospfHello(const MAC& source) {
  const Bytes ospf = hexBytes(
      "02 01 00 2c ce df 73 14 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
      "ff ff ff 00 00 0a 02 01 00 00 00 28 00 00 00 00 00 00 00 00");
  return paddedToMinimum(ethernetFrame(mac("01:00:5e:00:00:05"), source, 0x0800,
                                       ipv4Packet(89, ipv4("206.223.115.20"), ipv4("224.0.0.5"), ospf)));
}

// A DHCPv4 discover from a host without an address: BOOTP request with the
// client's hardware address, the magic cookie and option 53 (discover).
Bytes dhcpDiscover(const MAC& source) {
  Bytes bootp = hexBytes("01 01 06 00 3a 5c 11 07 00 00 80 00");
  bootp.resize(28, 0);  // ciaddr, yiaddr, siaddr, giaddr
  bootp.insert(bootp.end(), source.begin(), source.end());
  bootp.resize(236, 0);  // rest of chaddr, sname, file
  const Bytes options = hexBytes("63 82 53 63 35 01 01 ff");
  bootp.insert(bootp.end(), options.begin(), options.end());
  return ethernetFrame(mac("ff:ff:ff:ff:ff:ff"), source, 0x0800,
                       ipv4Packet(17, ipv4("0.0.0.0"), ipv4("255.255.255.255"), udpDatagram(68, 67, bootp)));
}

// A spanning tree configuration BPDU (802.3 with LLC 42 42 03).
Bytes stpBPDU(const MAC& source) {
  return paddedToMinimum(llcFrame(mac("01:80:c2:00:00:00"), source,
                                  hexBytes("42 42 03 00 00 00 00 00 80 00 00 11 22 33 44 55 00 00 00 00"
                                           "80 00 00 11 22 33 44 55 80 01 00 00 14 00 02 00 0f 00")));
}

Bytes frameNamed(const std::string& name, const std::string& source) {
  const MAC from = mac(source);
  if (name == "ospf-hello") return ospfHello(from);
  if (name == "dhcp-discover") return dhcpDiscover(from);
  if (name == "stp") return stpBPDU(from);
  throw std::invalid_argument("no frame named " + name);
}

std::vector<std::string> fields(const std::string& line, size_t expected) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string field; std::getline(in, field, '\t');) out.push_back(field);
  if (!line.empty() && line.back() == '\t') out.emplace_back();
  if (out.size() != expected) {
    throw std::invalid_argument("want " + std::to_string(expected) + " tab-separated fields: " + line);
  }
  return out;
}

std::vector<std::string> commaList(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

std::string knownBadBatch(std::istream& in) {
  std::vector<BadPacketText> batch;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    const std::vector<std::string> f = fields(line, 6);
    BadPacketText record;
    record.TypeOfBad = f[0];
    record.SourceMAC = f[1];
    record.TimeDetected = CaptureTime{std::stoll(f[2]), static_cast<uint32_t>(std::stoul(f[3])), 0};
    record.FullPacket = SharedBytes::copyOf(frameNamed(f[4], f[1]));
    record.InterfaceAddresses = std::make_shared<const std::vector<std::string>>(commaList(f[5]));
    batch.push_back(std::move(record));
  }
  std::string out;
  if (Result<void> written = marshalBadPacketTexts(&batch, out); !written)
    throw std::runtime_error(written.error().message);
  return out;
}

std::string unknownBatch(std::istream& in) {
  const auto now = std::chrono::system_clock::now();
  std::vector<uint8_t> out;
  writePcapFileHeader(out, pcapSnapLength, pcapLinkTypeEthernet);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    const std::vector<std::string> f = fields(line, 3);
    const Bytes frame = frameNamed(f[0], f[1]);
    const SampleTimestamp stamp = unknownSampleTimestamp(now, std::stoll(f[2]));
    const PcapRecordHeader header{static_cast<uint32_t>(stamp.seconds), stamp.microseconds,
                                  static_cast<uint32_t>(frame.size()), static_cast<uint32_t>(frame.size())};
    if (!writePcapRecord(out, header, frame)) throw std::runtime_error("pcap record refused");
  }
  return std::string(out.begin(), out.end());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string kind = argc == 2 ? argv[1] : "";
  try {
    std::string out;
    if (kind == "known-bad")
      out = knownBadBatch(std::cin);
    else if (kind == "unknown")
      out = unknownBatch(std::cin);
    else {
      std::fputs("usage: receiver_web_view_fixtures known-bad|unknown < lines\n", stderr);
      return 2;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "receiver_web_view_fixtures: %s\n", e.what());
    return 1;
  }
}
