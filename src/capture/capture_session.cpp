#include "capture/capture_session.h"

#include <vector>

#include "capture/classifier.h"
#include "exchanges/exchange_table.h"
#include "exchanges/host_interfaces.h"
#include "exchanges/ip_address.h"

namespace ixsentry {

namespace {

struct InterfaceFacts {
  std::vector<std::string> addresses;
  int64_t peeringDBixID = 0;
};

// The interface's addresses in the kernel's order. The last one that lies in
// an exchange LAN decides the session's exchange LAN id; a lookup that fails
// (no such interface, the empty name) simply leaves no addresses and id 0.
InterfaceFacts learnInterface(const std::string& NICName) {
  InterfaceFacts facts;
  const Result<std::optional<std::vector<IPPrefix>>> prefixes = interfaceAddresses(NICName);
  if (!prefixes || !*prefixes) return facts;
  for (const IPPrefix& prefix : **prefixes) facts.addresses.push_back(prefix.text());
  // The id is looked up from the texts the records will carry, so the
  // session and the receiver reading those records can never disagree.
  facts.peeringDBixID = exchangeOfAddresses(facts.addresses);
  return facts;
}

}  // namespace

Result<void> detectBadPacketsFromPCAPStream(CaptureStream input, BadPacketQueue& output, const std::string& NICName,
                                            BadPacketQueue& unknownPackets, const Clock& clock) {
  if (input.descriptor() < 0) return fail("no capture stream");
  InterfaceFacts facts = learnInterface(NICName);

  PcapReader pcapReader(input.descriptor());
  if (Result<void> header = pcapReader.readHeader(); !header) return header;

  // The session state (and with it the decoder and a full token bucket) is
  // made once the stream is open.
  CaptureSession session(output, unknownPackets, clock);
  session.InterfaceAddresses = std::make_shared<const std::vector<std::string>>(std::move(facts.addresses));
  session.PeeringDBixID = facts.peeringDBixID;

  for (;;) {
    Result<std::optional<PcapRecord>> record = pcapReader.readRecord();
    if (!record) return std::unexpected(std::move(record.error()));
    if (!*record) return {};
    classifyFrame((*record)->data, (*record)->info, session);
  }
}

}  // namespace ixsentry
