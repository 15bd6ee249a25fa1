// The default, readable form: one table row per frame.
#pragma once

#include <string>

#include "rules/frame_inspector.h"

namespace ixsentry {

// The column titles and a line feed.
void appendFrameTableHeader(std::string& out);

// One row: index, capture time, source MAC ("-" without an Ethernet layer),
// layers joined by "/", the disposition, and the labels of the reports the
// frame would send (joined by ", ") or, for a skipped frame, what the daemon
// would log after "huh ".
void appendFrameTableRow(std::string& out, const InspectedFrame& frame);

}  // namespace ixsentry
