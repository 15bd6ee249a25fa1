// Why a capture stream or a capture session ended. Sessions always end with
// one of these; the text is meant for people (offline inspection, tests).
#pragma once

#include <string>

namespace ixsentry {

struct CaptureError {
  std::string message;
};

}  // namespace ixsentry
