// Small appenders shared by the JSON lines, the table and the summary: they
// write into a caller's string without temporary strings.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>

#include "decoder/frame_decoder.h"
#include "decoder/mac_text.h"
#include "wire/bad_packet.h"

namespace ixsentry {

inline void appendDecimal(std::string& out, uint64_t value) {
  char digits[20];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

inline void appendMACText(std::string& out, const MACAddress& mac) {
  char text[macTextLength];
  writeMACText(mac, text);
  out.append(text, macTextLength);
}

// The capture time in the form of a report's TimeDetected, without the
// quotation marks of its JSON string.
void appendCaptureTime(std::string& out, const CaptureTime& when);

}  // namespace ixsentry
