// One interface's minute as the bodies of its POSTs: one document, or, when
// it would write past the body limit, several documents of the same minute
// and interface that share out its claims, queries, frame counts and probes
// whole (the dropped count goes with the first), each within the limit
// unless a single entry is larger on its own.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "wire/neighbour_document.h"

namespace ixsentry::arpnd {

std::vector<std::string> neighbourBodies(const NeighbourDocument& document, size_t limit);

}  // namespace ixsentry::arpnd
