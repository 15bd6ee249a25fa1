// Fetching the member export from where the exchange publishes it. Exchange
// platforms serve it at an https:// URL; plain http:// is taken too (a test
// server on loopback, an export behind a local proxy).
#pragma once

#include <chrono>
#include <string>

#include "common/result.h"

namespace ixsentry::receiver {

// Whether `location` names a URL rather than a file.
bool isExportURL(const std::string& location);

// The body of a 200 answer to GET `url`. Anything else is an error whose
// text never holds the URL's password. Exports of the largest exchanges are
// a few megabytes; a body past `largest` bytes is refused.
Result<std::string> downloadExport(const std::string& url, size_t largest = 256u * 1024 * 1024,
                                   std::chrono::seconds timeout = std::chrono::seconds(120));

}  // namespace ixsentry::receiver
