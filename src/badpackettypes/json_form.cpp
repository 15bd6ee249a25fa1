/*
 * Turns a batch of records into one JSON array, appended piece by piece to a string whose room is
 * reserved from a per-record estimate. Each record's members go out in a fixed order, and only the
 * timestamp can fail; that error travels up to the batch function, which empties the output.
 */
#include "badpackettypes/json_form.h"

#include <charconv>

#include "badpackettypes/base64.h"
#include "badpackettypes/json_string.h"
#include "badpackettypes/rfc3339_time.h"

namespace ixsentry {
namespace {

// A generous guess of one record's length, so that a batch is written into a
// single allocation in the common case.
size_t estimatedLength(const BadPacket& record) {
  size_t length = 160 + record.SourceMAC.size() + record.TypeOfBad.size() + base64Length(record.FullPacket.size());
  if (record.InterfaceAddresses) {
    // Two quotes and a comma per address.
    for (const std::string& address : *record.InterfaceAddresses) length += address.size() + 3;
  }
  return length;
}

void appendInteger(std::string& out, int64_t value) {
  // The longest int64_t, -9223372036854775808, takes 20 characters, so the conversion cannot run
  // out of room.
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

Result<void> appendRecord(std::string& out, const BadPacket& record) {
  // The member names need no escaping, so they are written as literals.
  out += "{\"SourceMAC\":";
  appendJSONString(out, record.SourceMAC);
  out += ",\"TypeOfBad\":";
  appendJSONString(out, record.TypeOfBad);
  out += ",\"FullPacket\":";
  // An absent frame becomes null, while a present but empty one becomes "".
  if (record.FullPacket.present()) {
    out.push_back('"');
    appendBase64(out, record.FullPacket.span());
    out.push_back('"');
  } else {
    out += "null";
  }
  out += ",\"TimeDetected\":";
  // Returning here leaves an unfinished record in `out`, so the caller has to discard the text.
  if (Result<void> time = appendRFC3339Time(out, record.TimeDetected); !time) return time;
  out += ",\"InterfaceAddresses\":";
  if (record.InterfaceAddresses) {
    out.push_back('[');
    bool first = true;
    for (const std::string& address : *record.InterfaceAddresses) {
      if (!first) out.push_back(',');
      first = false;
      appendJSONString(out, address);
    }
    out.push_back(']');
  } else {
    out += "null";
  }
  out += ",\"InterfacePDBixID\":";
  appendInteger(out, record.InterfacePDBixID);
  out.push_back('}');
  return {};
}

}  // namespace

Result<void> marshalBadPackets(const std::vector<BadPacket>* batch, std::string& out) {
  out.clear();
  if (batch == nullptr) {
    out = "null";
    return {};
  }
  // Two for the brackets, then one per record for its comma; an estimate too low only costs a
  // reallocation.
  size_t length = 2;
  for (const BadPacket& record : *batch) length += estimatedLength(record) + 1;
  out.reserve(length);

  out.push_back('[');
  bool first = true;
  for (const BadPacket& record : *batch) {
    if (!first) out.push_back(',');
    first = false;
    if (Result<void> written = appendRecord(out, record); !written) {
      out.clear();  // never hand out half a batch
      return written;
    }
  }
  out.push_back(']');
  return {};
}

}  // namespace ixsentry
