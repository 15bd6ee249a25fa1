#include "inspect/frame_table.h"

#include "inspect/text_append.h"

namespace ixsentry {
namespace {

// Column widths; a longer value pushes the rest of its row right by the
// excess instead of being cut, so nothing is ever hidden.
constexpr size_t indexWidth = 8;
constexpr size_t timeWidth = 32;  // "2021-03-01T12:00:05.123456789Z" and two blanks
constexpr size_t sourceWidth = 19;
constexpr size_t layersWidth = 24;
constexpr size_t verdictWidth = 12;

// Pads the cell that began at `cellStart` to `width`, always leaving at least
// one blank after it.
void endCell(std::string& out, size_t cellStart, size_t width) {
  const size_t used = out.size() - cellStart;
  out.append(used < width ? width - used : 1, ' ');
}

void appendTextCell(std::string& out, const char* text, size_t width) {
  const size_t start = out.size();
  out += text;
  endCell(out, start, width);
}

}  // namespace

void appendFrameTableHeader(std::string& out) {
  appendTextCell(out, "FRAME", indexWidth);
  appendTextCell(out, "TIME", timeWidth);
  appendTextCell(out, "SOURCE", sourceWidth);
  appendTextCell(out, "LAYERS", layersWidth);
  appendTextCell(out, "VERDICT", verdictWidth);
  out += "LABELS / ERROR\n";
}

void appendFrameTableRow(std::string& out, const InspectedFrame& frame) {
  size_t start = out.size();
  appendDecimal(out, frame.index);
  endCell(out, start, indexWidth);

  start = out.size();
  appendCaptureTime(out, frame.captureInfo.Timestamp);
  endCell(out, start, timeWidth);

  start = out.size();
  if (frame.hasEthernet())
    appendMACText(out, frame.sourceMAC());
  else
    out += '-';
  endCell(out, start, sourceWidth);

  start = out.size();
  if (frame.layers().empty()) out += '-';
  bool first = true;
  for (LayerKind kind : frame.layers()) {
    if (!first) out += '/';
    first = false;
    out += layerKindName(kind);
  }
  endCell(out, start, layersWidth);

  appendTextCell(out, dispositionName(frame.disposition), verdictWidth);

  if (frame.disposition == Disposition::Skipped) {
    out += frame.skipReason;
  } else {
    first = true;
    for (Label label : frame.labels) {
      if (!first) out += ", ";
      first = false;
      out.append(labelText(label), labelLength(label));
    }
  }
  // No trailing blanks when the last cell is empty.
  while (!out.empty() && out.back() == ' ') out.pop_back();
  out += '\n';
}

}  // namespace ixsentry
