#include "wire/json_form.h"

#include <charconv>

#include "wire/base64.h"
#include "wire/json_string.h"
#include "wire/rfc3339_time.h"

namespace ixsentry {
namespace {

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
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

}  // namespace

size_t estimatedBadPacketJSONLength(const BadPacketFields& record) {
  size_t length = 160 + record.sourceMAC.size() + record.typeOfBad.size() +
                  (record.fullPacket ? base64Length(record.fullPacket->size()) : 0);
  if (record.interfaceAddresses) {
    for (const std::string& address : *record.interfaceAddresses) length += address.size() + 3;
  }
  return length;
}

Result<void> appendBadPacketJSON(std::string& out, const BadPacketFields& record) {
  // The member names need no escaping, so they are written as literals.
  out += "{\"SourceMAC\":";
  appendJSONString(out, record.sourceMAC);
  out += ",\"TypeOfBad\":";
  appendJSONString(out, record.typeOfBad);
  out += ",\"FullPacket\":";
  if (record.fullPacket) {
    out.push_back('"');
    appendBase64(out, *record.fullPacket);
    out.push_back('"');
  } else {
    out += "null";
  }
  out += ",\"TimeDetected\":";
  if (Result<void> time = appendRFC3339Time(out, record.timeDetected); !time) return time;
  out += ",\"InterfaceAddresses\":";
  if (record.interfaceAddresses) {
    out.push_back('[');
    bool first = true;
    for (const std::string& address : *record.interfaceAddresses) {
      if (!first) out.push_back(',');
      first = false;
      appendJSONString(out, address);
    }
    out.push_back(']');
  } else {
    out += "null";
  }
  out += ",\"InterfacePDBixID\":";
  appendInteger(out, record.interfacePDBixID);
  out.push_back('}');
  return {};
}

Result<void> marshalBadPackets(const std::vector<BadPacket>* batch, std::string& out) {
  out.clear();
  if (batch == nullptr) {
    out = "null";
    return {};
  }
  size_t length = 2;
  for (const BadPacket& record : *batch) length += estimatedBadPacketJSONLength(fieldsOf(record)) + 1;
  out.reserve(length);

  out.push_back('[');
  bool first = true;
  for (const BadPacket& record : *batch) {
    if (!first) out.push_back(',');
    first = false;
    if (Result<void> written = appendBadPacketJSON(out, fieldsOf(record)); !written) {
      out.clear();  // never hand out half a batch
      return written;
    }
  }
  out.push_back(']');
  return {};
}

}  // namespace ixsentry
