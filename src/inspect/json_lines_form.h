// The --jsonl form: one JSON object per frame, on one line, saying what the
// daemon would do with the frame and why.
#pragma once

#include <string>

#include "rules/frame_inspector.h"

namespace ixsentry {

// Appends the object of `frame` and a line feed. Keys, in this order:
// "frame", "time", "length", "src", "layers", "decode", "error" (only for a
// skipped frame), "labels", "identified", "experiment", "disposition".
void appendFrameJSONLine(std::string& out, const InspectedFrame& frame);

}  // namespace ixsentry
