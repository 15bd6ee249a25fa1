/*
 * Drives one capture from its header to an exit status: each record is inspected, counted in the
 * summary and, unless only the summary is wanted, appended to a text buffer that is written out
 * along the way. A read error is held back until the output is flushed, so its message follows the
 * results. A failed write decides the status before a failed read, and both before the reported
 * status.
 */
#include "inspect/inspect_run.h"

#include "common/write_all.h"
#include "inspect/frame_table.h"
#include "inspect/inspect_summary.h"
#include "inspect/json_lines_form.h"
#include "inspect/output_buffer.h"
#include "pcap/capture_file_reader.h"
#include "rules/frame_inspector.h"

namespace ixsentry {
namespace {

// A failed write of a complaint has nowhere left to be reported.
void complain(int errorFd, const std::string& message) {
  (void)writeAll(errorFd, "ixsentry-inspect: " + message + "\n");
}

}  // namespace

int runInspect(const InspectOptions& options, int inputFd, const std::string& inputName, int outputFd, int errorFd) {
  CaptureFileReader reader(inputFd);
  // Opened before any output text is made, so an unusable header yields a message but no table
  // header or summary.
  if (Result<void> header = reader.open(); !header) {
    complain(errorFd, inputName + ": " + header.error().message);
    return inspectExitUnusable;
  }

  OutputBuffer output(outputFd);
  std::string& text = output.text();
  if (options.mode == OutputMode::Table) appendFrameTableHeader(text);

  FrameInspector inspector;
  InspectSummary summary;
  // Keeps its success value at a normal end and when a failed write stops the loop.
  Result<void> read;  // how the stream ended
  for (;;) {
    Result<std::optional<CaptureFrame>> record = reader.next();
    if (!record) {
      read = std::unexpected(std::move(record.error()));
      break;
    }
    // Success without a frame is the regular end of the capture.
    if (!*record) break;
    const InspectedFrame& frame = inspector.inspect((*record)->bytes, (*record)->info);
    summary.add(frame);
    if (options.mode == OutputMode::JSONLines)
      appendFrameJSONLine(text, frame);
    else if (options.mode == OutputMode::Table)
      appendFrameTableRow(text, frame);
    // A reader that went away (or a full disk) makes the rest pointless.
    if (!output.flushIfFull()) break;
  }

  if (options.mode == OutputMode::Table) text += '\n';
  if (options.mode != OutputMode::JSONLines) summary.appendText(text);
  if (Result<void> written = output.flush(); !written) {
    complain(errorFd, "cannot write the output: " + written.error().message);
    return inspectExitUnusable;
  }
  if (!read) {
    complain(errorFd,
             inputName + ": " + read.error().message + " (after " + std::to_string(summary.frames()) + " frames)");
    return inspectExitUnusable;
  }
  // The summary counts frames in every mode, so this also works with --jsonl, which does not print
  // it.
  if (options.failOnReport && summary.reports() > 0) return inspectExitReported;
  return inspectExitDone;
}

}  // namespace ixsentry
