#include <cstdio>

#include "upload/submit.h"

namespace ixsentry {

// The size in the unknown batch's success line, in steps of 1000: "1.2 KB"
// is 1,200 bytes, whatever the function's name suggests.
std::string ByteCountIEC(int64_t count) {
  constexpr int64_t step = 1000;
  char text[32];
  if (count < step) {
    std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(count));
    return text;
  }
  // The unit is picked by integer division and the value rounded only when
  // printed, so 999,999 shows as "1000.0 KB" rather than "1.0 MB".
  int64_t unit = step;
  int exponent = 0;
  for (int64_t n = count / step; n >= step; n /= step) {
    unit *= step;
    ++exponent;
  }
  // printf rounds the exact binary value, a tie to the even digit (1250 ->
  // "1.2 KB"). The largest count reaches exponent 5, the last letter.
  std::snprintf(text, sizeof text, "%.1f %cB", static_cast<double>(count) / static_cast<double>(unit),
                "KMGTPE"[exponent]);
  return text;
}

}  // namespace ixsentry
