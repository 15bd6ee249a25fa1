// Judging a frame and writing its line cost no heap allocation once the
// buffers have grown: a million-frame capture must not mean a million
// allocations beyond the reader's record buffers. Links the allocation
// counter, which replaces operator new, so it runs in an executable of its own.
#include <gtest/gtest.h>

#include <string>

#include "inspect/frame_table.h"
#include "inspect/golden_capture.h"
#include "inspect/inspect_summary.h"
#include "inspect/json_lines_form.h"
#include "rules/frame_inspector.h"
#include "support/allocation_counter.h"

namespace ixsentry {
namespace {

using namespace ixsentry::testing;

TEST(InspectAllocations, NonePerFrameOnceWarm) {
  FrameInspector inspector;
  InspectSummary summary;
  std::string out;
  out.reserve(64 * 1024);
  CaptureInfo info;
  info.Timestamp.unixSeconds = goldenFirstSecond;
  info.Timestamp.nanoseconds = 120000;

  // Every kind of frame once: new sources and labels enter the summary, the
  // label list grows, error texts are made.
  auto inspectAll = [&] {
    for (const GoldenFrame& golden : goldenFrames()) {
      info.CaptureLength = static_cast<uint32_t>(golden.frame.size());
      const InspectedFrame& frame = inspector.inspect(golden.frame, info);
      summary.add(frame);
      appendFrameJSONLine(out, frame);
      appendFrameTableRow(out, frame);
      out.clear();
    }
  };
  inspectAll();

  uint64_t before = allocationsSoFar();
  inspectAll();
  uint64_t allocations = allocationsSoFar() - before;
  // The decoder may make the error text of a malformed frame anew (such
  // frames are rare); everything else must reuse what the first round built.
  size_t malformed = 0;
  for (const GoldenFrame& golden : goldenFrames()) {
    if (std::string_view(golden.jsonLine).find("\"decode\":\"error\"") != std::string_view::npos) ++malformed;
  }
  EXPECT_LE(allocations, malformed) << "allocations: " << allocations;
  EXPECT_EQ(summary.frames(), 2 * goldenFrames().size());
}

}  // namespace
}  // namespace ixsentry
