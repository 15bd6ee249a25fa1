#include "inspect/inspect_run.h"

#include "pcap/pcap_reader.h"
#include "rules/frame_inspector.h"
#include "inspect/frame_table.h"
#include "inspect/inspect_summary.h"
#include "inspect/json_lines_form.h"
#include "inspect/output_buffer.h"

namespace ixsentry {
namespace {

void complain(int errorFd, const std::string& message) {
  OutputBuffer errors(errorFd);
  errors.text() += "ixsentry-inspect: ";
  errors.text() += message;
  errors.text() += '\n';
  errors.flush();
}

}  // namespace

int runInspect(const InspectOptions& options, int inputFd, const std::string& inputName, int outputFd, int errorFd) {
  PcapReader reader(inputFd);
  if (!reader.readHeader()) {
    complain(errorFd, inputName + ": " + reader.error().message);
    return inspectExitUnusable;
  }

  OutputBuffer output(outputFd);
  std::string& text = output.text();
  if (options.mode == OutputMode::Table) appendFrameTableHeader(text);

  FrameInspector inspector;
  InspectSummary summary;
  SharedBytes packetData;
  CaptureInfo captureInfo;
  while (reader.readRecord(packetData, captureInfo)) {
    const InspectedFrame& frame = inspector.inspect(packetData.span(), captureInfo);
    summary.add(frame);
    if (options.mode == OutputMode::JSONLines) appendFrameJSONLine(text, frame);
    else if (options.mode == OutputMode::Table) appendFrameTableRow(text, frame);
    // A reader that went away (or a full disk) makes the rest pointless.
    if (!output.flushIfFull()) break;
  }

  if (options.mode == OutputMode::Table) text += '\n';
  if (options.mode != OutputMode::JSONLines) summary.appendText(text);
  if (!output.flush()) {
    complain(errorFd, "cannot write the output: " + output.errorText());
    return inspectExitUnusable;
  }
  if (!reader.endedCleanly()) {
    complain(errorFd, inputName + ": " + reader.error().message + " (after " + std::to_string(summary.frames()) +
                          " frames)");
    return inspectExitUnusable;
  }
  if (options.failOnReport && summary.reports() > 0) return inspectExitReported;
  return inspectExitDone;
}

}  // namespace ixsentry
