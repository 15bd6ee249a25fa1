#include "capture/capture_session.h"

#include <algorithm>
#include <vector>

#include "capture/classifier.h"
#include "exchanges/exchange_table.h"
#include "exchanges/host_interfaces.h"
#include "exchanges/ip_address.h"
#include "common/experiment_constants.h"

namespace ixsentry {

namespace {

struct InterfaceFacts {
  bool found = false;
  std::vector<std::string> addresses;
  int64_t peeringDBixID = 0;
};

// The interface's addresses in the kernel's order. The last one that lies in
// an exchange LAN decides the session's exchange LAN id; a lookup that fails
// (no such interface, the empty name) simply leaves no addresses and id 0.
InterfaceFacts learnInterface(const std::string& NICName) {
  InterfaceFacts facts;
  std::optional<std::vector<IPPrefix>> prefixes = interfaceAddresses(NICName);
  if (!prefixes) return facts;
  facts.found = true;
  for (const IPPrefix& prefix : *prefixes) facts.addresses.push_back(prefix.text());
  // The id is looked up from the texts the records will carry, so the
  // session and the receiver reading those records can never disagree.
  facts.peeringDBixID = exchangeOfAddresses(facts.addresses);
  return facts;
}

template <size_t N>
void copyAddress(const char* text, std::array<uint8_t, N>& into) {
  std::optional<IPAddress> address = IPAddress::parse(text);
  if (address) std::copy_n(address->bytes.begin(), N, into.begin());
}

}  // namespace

CaptureError detectBadPacketsFromPCAPStream(CaptureStream input, BadPacketQueue& output, const std::string& NICName,
                                            BadPacketQueue& unknownPackets, const Clock& clock) {
  if (input.descriptor() < 0) {
    return input.startError().value_or(CaptureError{"no capture stream"});
  }
  InterfaceFacts facts = learnInterface(NICName);

  PcapReader pcapReader(input.descriptor());
  if (!pcapReader.readHeader()) {
    // A tool that could not be started shows here as an empty stream; its
    // start error says more.
    return input.startError().value_or(pcapReader.error());
  }

  // The session state (and with it the decoder and a full token bucket) is
  // made once the stream is open.
  CaptureSession session(NICName, output, unknownPackets, clock);
  session.TargetInterfaceFound = facts.found;
  session.InterfaceAddresses = std::make_shared<const std::vector<std::string>>(std::move(facts.addresses));
  session.PeeringDBixID = facts.peeringDBixID;
  copyAddress(experimentIPv4Host, session.experimentIPv4);
  copyAddress(experimentIPv6Host, session.experimentIPv6);

  SharedBytes packetData;
  CaptureInfo captureInfo;
  while (pcapReader.readRecord(packetData, captureInfo)) {
    classifyFrame(packetData, captureInfo, session);
  }
  return pcapReader.error();
}

}  // namespace ixsentry
