// Judging a frame and writing its line cost no heap allocation once the
// buffers have grown: a million-frame capture must not mean a million
// allocations beyond the reader's record buffers. Replaces the global
// operator new to count, so it runs in an executable of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "inspect/frame_inspector.h"
#include "inspect/frame_table.h"
#include "inspect/golden_capture.h"
#include "inspect/inspect_summary.h"
#include "inspect/json_lines_form.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<size_t> allocations{0};
}  // namespace

void* operator new(size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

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

  allocations = 0;
  counting = true;
  inspectAll();
  counting = false;
  // The decoder may make the error text of a malformed frame anew (such
  // frames are rare); everything else must reuse what the first round built.
  size_t malformed = 0;
  for (const GoldenFrame& golden : goldenFrames()) {
    if (std::string_view(golden.jsonLine).find("\"decode\":\"error\"") != std::string_view::npos) ++malformed;
  }
  EXPECT_LE(allocations.load(), malformed) << "allocations: " << allocations.load();
  EXPECT_EQ(summary.frames(), 2 * goldenFrames().size());
}

}  // namespace
}  // namespace ixsentry
