// Feeds arbitrary bytes to the receiver's reader of known-bad batches, the
// JSON body every daemon posts. A refusal must carry one of the reader's
// codes and a one-line reason. An accepted batch must hold only records the
// daemon could have written, and writing them back in the daemon's form must
// read back to the same records.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "decoder/mac_text.h"
#include "exchanges/exchange_table.h"
#include "exchanges/ip_address.h"
#include "fuzz_invariant.h"
#include "receiver/ingest/batch_parser.h"
#include "wire/json_form.h"

namespace {

using ixsentry::BadPacket;
using ixsentry::BadPacketText;
using ixsentry::receiver::BatchReading;
using ixsentry::receiver::ReceivedFrame;

using ixsentry::fuzzing::require;

// RFC 3339 has four year digits, so the daemon's writer refuses a time whose
// year in UTC is outside 0..9999; an accepted offset can move a time there.
bool writableYear(int64_t unixSeconds) {
  constexpr int64_t firstSecondOfYear0 = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr int64_t firstSecondOfYear10000 = 253402300800;
  return unixSeconds >= firstSecondOfYear0 && unixSeconds < firstSecondOfYear10000;
}

void requireDaemonRecord(const ReceivedFrame& frame) {
  require(frame.frame.size() >= 14, "a frame shorter than an Ethernet header");
  require(ixsentry::isMACText(frame.sourceMAC), "a source MAC that is not lower-case MAC text");
  require(ixsentry::macText({frame.frame[6], frame.frame[7], frame.frame[8], frame.frame[9], frame.frame[10],
                             frame.frame[11]}) == frame.sourceMAC,
          "a source MAC other than the frame's");
  require(!frame.label.empty() && frame.label.size() <= 64 && frame.label != "unknown",
          "a label that is no rule label");
  for (char c : frame.label) require(c >= 0x20 && c <= 0x7e, "a label with a byte outside printable ASCII");
  require(frame.captured.nanoseconds < 1'000'000'000, "nanoseconds of a second out of range");
  require(frame.captured.utcOffsetSeconds == 0, "a capture time not normalised to UTC");
  for (const std::string& address : frame.interfaceAddresses) {
    require(ixsentry::IPPrefix::parse(address).has_value(), "an interface address that is not address/length");
  }
  require(frame.exchangeId == ixsentry::exchangeOfAddresses(frame.interfaceAddresses),
          "an exchange other than the one of the interface addresses");
}

bool sameRecord(const ReceivedFrame& a, const ReceivedFrame& b) {
  return a.sourceMAC == b.sourceMAC && a.label == b.label && a.frame == b.frame && a.captured == b.captured &&
         a.interfaceAddresses == b.interfaceAddresses && a.exchangeId == b.exchangeId;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const BatchReading read = ixsentry::receiver::parseKnownBadBatch(body);
  // Read over itself, as the receiver reads a request's body: the same
  // judgement and the same records.
  std::string own(body);
  const BatchReading inPlace =
      ixsentry::receiver::parseKnownBadBatchInPlace(std::span<char>(own.data(), own.size()), own.capacity());
  require(inPlace.has_value() == read.has_value(), "read over itself, the body is judged otherwise");
  if (!read) {
    require(inPlace.error().reason == read.error().reason, "read over itself, the body is refused otherwise");
  } else {
    require(inPlace->size() == read->size(), "read over itself, the body holds another number of records");
    for (size_t i = 0; i < read->size(); ++i) {
      require(sameRecord((*read)[i], (*inPlace)[i]), "read over itself, the body holds another record");
    }
  }
  if (!read) {
    const std::string code = ixsentry::receiver::rejectionCodeText(read.error().code);
    const std::string& reason = read.error().reason;
    require(code == "malformed" || code == "invalid-record", "a refusal with a code the metrics do not know");
    require(!reason.empty(), "a refusal without a reason");
    require(reason.find('\n') == std::string::npos && reason.find('\r') == std::string::npos,
            "a reason of more than one line");
    return 0;
  }

  std::vector<BadPacketText> again;
  // The same records as the daemon carries them, while every label is one of
  // its table.
  std::vector<BadPacket> daemonRecords;
  bool tableLabels = true;
  bool writable = true;
  for (const ReceivedFrame& frame : *read) {
    requireDaemonRecord(frame);
    writable = writable && writableYear(frame.captured.unixSeconds);
    BadPacketText record;
    record.SourceMAC = frame.sourceMAC;
    record.TypeOfBad = frame.label;
    record.FullPacket = ixsentry::SharedBytes::copyOf(frame.frame);
    record.TimeDetected = frame.captured;
    record.InterfaceAddresses = std::make_shared<const std::vector<std::string>>(frame.interfaceAddresses);
    const std::optional<ixsentry::Label> label = ixsentry::labelOf(frame.label);
    tableLabels = tableLabels && label.has_value();
    if (tableLabels) {
      BadPacket daemonRecord;
      daemonRecord.SourceMAC = *ixsentry::parseOwnMACText(frame.sourceMAC);
      daemonRecord.TypeOfBad = *label;
      daemonRecord.FullPacket = record.FullPacket;
      daemonRecord.TimeDetected = record.TimeDetected;
      daemonRecord.InterfaceAddresses = record.InterfaceAddresses;
      daemonRecords.push_back(std::move(daemonRecord));
    }
    again.push_back(std::move(record));
  }
  std::string written;
  const bool marshalled = ixsentry::marshalBadPacketTexts(&again, written).has_value();
  require(marshalled || !writable, "accepted records the daemon's writer refuses");
  if (!marshalled) return 0;
  if (tableLabels) {
    std::string daemonWritten;
    require(ixsentry::marshalBadPackets(&daemonRecords, daemonWritten).has_value() && daemonWritten == written,
            "the daemon's records are written otherwise than their texts");
  }
  const BatchReading reread = ixsentry::receiver::parseKnownBadBatch(written);
  require(reread.has_value(), "the daemon's form of accepted records is refused");
  require(reread->size() == read->size(), "the daemon's form reads back to another number of records");
  for (size_t i = 0; i < read->size(); ++i) {
    require(sameRecord((*read)[i], (*reread)[i]), "the daemon's form reads back to another record");
  }
  return 0;
}
