#include "inspect/text_append.h"

#include "wire/rfc3339_time.h"

namespace ixsentry {

void appendCaptureTime(std::string& out, const CaptureTime& when) {
  const size_t start = out.size();
  // pcap timestamps are 32-bit second counts in UTC, always inside the
  // years the time rule can write; should one ever not be, the field stays
  // empty rather than the whole line being lost.
  if (!appendRFC3339Time(out, when)) return;
  out.erase(start, 1);  // the opening quotation mark
  out.pop_back();       // the closing one
}

}  // namespace ixsentry
