/*
 * Writes batches of report records as a JSON array, without white space and with the members in a
 * fixed order. One template handles the brackets, commas, reserving and failure for both shapes of
 * record, and each shape brings its own length guess and append step. The two differ only in how
 * the MAC and label are written; everything after the label goes through one shared function,
 * which keeps their bytes alike.
 */
#include "wire/json_form.h"

#include <charconv>

#include "decoder/mac_text.h"
#include "wire/base64.h"
#include "wire/json_string.h"
#include "wire/rfc3339_time.h"

namespace ixsentry {
namespace {

// Copies the small values but only borrows the frame and the address list, so the result must not
// outlive `record`. An absent frame stays nullopt, which keeps it apart from an empty one.
BadPacketFields fieldsOf(const BadPacket& record) {
  BadPacketFields fields;
  fields.sourceMAC = record.SourceMAC;
  fields.typeOfBad = record.TypeOfBad;
  if (record.FullPacket.present()) fields.fullPacket = record.FullPacket.span();
  fields.timeDetected = record.TimeDetected;
  fields.interfaceAddresses = record.InterfaceAddresses.get();
  fields.interfacePDBixID = record.InterfacePDBixID;
  return fields;
}

void appendInteger(std::string& out, int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error needs no check.
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

// The members after the label, the same for both shapes of record.
Result<void> appendRecordTail(std::string& out, const std::optional<std::span<const uint8_t>>& fullPacket,
                              const CaptureTime& timeDetected, const std::vector<std::string>* interfaceAddresses,
                              int64_t interfacePDBixID) {
  out += ",\"FullPacket\":";
  // An empty but present frame is written as "", an absent one as null; the address list below
  // keeps the same distinction with [] and null.
  if (fullPacket) {
    out.push_back('"');
    appendBase64(out, *fullPacket);
    out.push_back('"');
  } else {
    out += "null";
  }
  out += ",\"TimeDetected\":";
  if (Result<void> time = appendRFC3339Time(out, timeDetected); !time) return time;
  out += ",\"InterfaceAddresses\":";
  if (interfaceAddresses) {
    out.push_back('[');
    bool first = true;
    for (const std::string& address : *interfaceAddresses) {
      if (!first) out.push_back(',');
      first = false;
      appendJSONString(out, address);
    }
    out.push_back(']');
  } else {
    out += "null";
  }
  out += ",\"InterfacePDBixID\":";
  appendInteger(out, interfacePDBixID);
  out.push_back('}');
  return {};
}

size_t addressesLength(const std::vector<std::string>* interfaceAddresses) {
  size_t length = 0;
  if (interfaceAddresses) {
    for (const std::string& address : *interfaceAddresses) length += address.size() + 3;
  }
  return length;
}

template <typename Record, typename Length, typename Append>
Result<void> marshalBatch(const std::vector<Record>* batch, std::string& out, Length length, Append append) {
  out.clear();
  if (batch == nullptr) {
    out = "null";
    return {};
  }
  // Two for the brackets and one comma a record: two records guessed at 200 bytes reserve 404. A
  // low guess costs only a reallocation.
  size_t total = 2;
  for (const Record& record : *batch) total += length(record) + 1;
  out.reserve(total);

  out.push_back('[');
  bool first = true;
  for (const Record& record : *batch) {
    if (!first) out.push_back(',');
    first = false;
    if (Result<void> written = append(out, record); !written) {
      out.clear();  // never hand out half a batch
      return written;
    }
  }
  out.push_back(']');
  return {};
}

}  // namespace

size_t estimatedBadPacketJSONLength(const BadPacketFields& record) {
  // The guess is made before the append step can refuse a bad label, so the label is checked here
  // too before its length is looked up.
  const size_t label = isLabel(static_cast<uint8_t>(record.typeOfBad)) ? labelLength(record.typeOfBad) : 0;
  // Member names and punctuation take 107 of the 160 bytes, which leaves 53 for the time and the
  // id.
  return 160 + macTextLength + label + (record.fullPacket ? base64Length(record.fullPacket->size()) : 0) +
         addressesLength(record.interfaceAddresses);
}

Result<void> appendBadPacketJSON(std::string& out, const BadPacketFields& record) {
  // Checked before anything is written, so this failure leaves `out` as it was; a failing
  // timestamp leaves part of the record behind.
  if (!isLabel(static_cast<uint8_t>(record.typeOfBad))) return fail("a label outside the label table");
  // The member names, the MAC's text and the table's labels need no
  // escaping, so they are written as they are.
  char mac[macTextLength];
  writeMACText(record.sourceMAC, mac);
  out += "{\"SourceMAC\":\"";
  // The buffer has no room for a terminating zero, so the length is passed along.
  out.append(mac, macTextLength);
  out += "\",\"TypeOfBad\":\"";
  out.append(labelText(record.typeOfBad), labelLength(record.typeOfBad));
  out.push_back('"');
  return appendRecordTail(out, record.fullPacket, record.timeDetected, record.interfaceAddresses,
                          record.interfacePDBixID);
}

Result<void> marshalBadPackets(const std::vector<BadPacket>* batch, std::string& out) {
  return marshalBatch(
      batch, out, [](const BadPacket& record) { return estimatedBadPacketJSONLength(fieldsOf(record)); },
      [](std::string& body, const BadPacket& record) { return appendBadPacketJSON(body, fieldsOf(record)); });
}

Result<void> marshalBadPacketTexts(const std::vector<BadPacketText>* batch, std::string& out) {
  auto length = [](const BadPacketText& record) {
    return 160 + record.SourceMAC.size() + record.TypeOfBad.size() +
           (record.FullPacket.present() ? base64Length(record.FullPacket.size()) : 0) +
           addressesLength(record.InterfaceAddresses.get());
  };
  // These texts can hold anything, quotes and backslashes included, so both go through the
  // escaper, unlike the MAC and label of a BadPacket.
  auto append = [](std::string& body, const BadPacketText& record) {
    body += "{\"SourceMAC\":";
    appendJSONString(body, record.SourceMAC);
    body += ",\"TypeOfBad\":";
    appendJSONString(body, record.TypeOfBad);
    std::optional<std::span<const uint8_t>> frame;
    if (record.FullPacket.present()) frame = record.FullPacket.span();
    return appendRecordTail(body, frame, record.TimeDetected, record.InterfaceAddresses.get(), record.InterfacePDBixID);
  };
  return marshalBatch(batch, out, length, append);
}

}  // namespace ixsentry
