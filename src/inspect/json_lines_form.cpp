/*
 * Writes one frame as a JSON object on a single line, appending each key and its value to the
 * caller's string by hand in a fixed order.
 */
#include "inspect/json_lines_form.h"

#include "inspect/text_append.h"
#include "wire/json_string.h"

namespace ixsentry {
namespace {

const char* decodeOutcomeName(DecodeOutcome outcome) {
  switch (outcome) {
    case DecodeOutcome::Success: return "ok";
    case DecodeOutcome::UnsupportedLayer: return "unsupported";
    case DecodeOutcome::Error: return "error";
  }
  // Reached only for a value outside the cases above.
  return "error";
}

void appendBool(std::string& out, bool value) { out += value ? "true" : "false"; }

}  // namespace

void appendFrameJSONLine(std::string& out, const InspectedFrame& frame) {
  out += "{\"frame\":";
  appendDecimal(out, frame.index);
  out += ",\"time\":\"";
  appendCaptureTime(out, frame.captureInfo.Timestamp);
  out += "\",\"length\":";
  appendDecimal(out, frame.captureInfo.CaptureLength);
  out += ",\"src\":\"";
  // Without an Ethernet layer the key stays, with an empty string.
  if (frame.hasEthernet()) appendMACText(out, frame.sourceMAC());
  out += "\",\"layers\":[";
  bool first = true;
  for (LayerKind kind : frame.layers()) {
    if (!first) out += ',';
    first = false;
    // Layer names are quoted as they stand, so they must hold nothing JSON needs escaped; labels
    // go through appendJSONString, which adds its own quotes.
    out += '"';
    out += layerKindName(kind);
    out += '"';
  }
  out += "],\"decode\":\"";
  out += decodeOutcomeName(frame.outcome);
  out += '"';
  if (frame.disposition == Disposition::Skipped) {
    out += ",\"error\":";
    appendJSONString(out, frame.skipReason);
  }
  out += ",\"labels\":[";
  // The layers have used this flag; without the reset a comma could precede the first label.
  first = true;
  for (Label label : frame.labels) {
    if (!first) out += ',';
    first = false;
    appendJSONString(out, labelText(label));
  }
  out += "],\"identified\":";
  appendBool(out, frame.verdict.identified);
  out += ",\"experiment\":";
  appendBool(out, frame.verdict.experimentPacket);
  out += ",\"disposition\":\"";
  out += dispositionName(frame.disposition);
  out += "\"}\n";
}

}  // namespace ixsentry
