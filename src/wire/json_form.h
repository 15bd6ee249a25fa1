// The JSON form of a batch of report records: the wire format that the
// known-bad endpoint parses, fixed to the byte.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "wire/bad_packet.h"

namespace ixsentry {

// Writes `batch` (null: absent, written as `null`) as JSON into `out`,
// replacing what it held. Fails, leaving `out` empty, only for a timestamp
// whose year is outside 0..9999 or whose zone offset is 24 hours or more, or
// a label outside the label table; records built by the daemon never fail.
Result<void> marshalBadPackets(const std::vector<BadPacket>* batch, std::string& out);

// One record's fields as the JSON form needs them, for writers that keep
// records in another shape than BadPacket. The MAC and the label become text
// only here, written straight into the body.
struct BadPacketFields {
  MACAddress sourceMAC{};
  Label typeOfBad = Label::Unknown;
  std::optional<std::span<const uint8_t>> fullPacket;  // nullopt: absent
  CaptureTime timeDetected;
  const std::vector<std::string>* interfaceAddresses = nullptr;  // null: absent
  int64_t interfacePDBixID = 0;
};

// Appends one record, exactly as it stands inside a marshalled batch (no
// separating comma). On failure `out` may hold part of the record; the
// caller cuts it back.
Result<void> appendBadPacketJSON(std::string& out, const BadPacketFields& record);

// A generous guess of one record's JSON length, for reserving.
size_t estimatedBadPacketJSONLength(const BadPacketFields& record);

// A record whose MAC and label are already text, in any text: one read back
// from another sender's body, or one that no rule of this daemon could have
// labelled (the receiver must show such texts safely). Written in the same
// form, each text escaped as JSON strings are.
struct BadPacketText {
  std::string SourceMAC;
  std::string TypeOfBad;
  SharedBytes FullPacket;
  CaptureTime TimeDetected;
  SharedAddressList InterfaceAddresses;
  int64_t InterfacePDBixID = 0;
};

// As marshalBadPackets, for records already in text. A BadPacketText with
// the daemon's MAC text and a label's text is written to the same bytes as
// the BadPacket it stands for.
Result<void> marshalBadPacketTexts(const std::vector<BadPacketText>* batch, std::string& out);

}  // namespace ixsentry
