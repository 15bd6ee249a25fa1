// The digest a stored body is known by: SHA-256, in lower-case hex.
#pragma once

#include <string>
#include <string_view>

namespace ixsentry::receiver {

std::string bodyDigest(std::string_view body);

}  // namespace ixsentry::receiver
