/*
 * Builds the error text on demand by putting the stored arguments, in order, in place of %d and
 * %v.
 */
#include "decoder/decode_error.h"

#include <charconv>

namespace ixsentry {

void ErrorTextArg::appendTo(std::string& out) const {
  if (!isNumber_) {
    out.append(text_);
    return;
  }
  // The largest 64-bit value has 20 digits, so the conversion always fits.
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, number_).ptr);
}

void DecodeError::formatInto(std::string& out) const {
  out.clear();
  size_t next = 0;
  size_t from = 0;
  for (size_t at = format_.find('%'); at != std::string_view::npos; at = format_.find('%', at + 1)) {
    // Any other %, or one left without an argument, stays as written.
    if (next == count_ || at + 1 == format_.size() || (format_[at + 1] != 'd' && format_[at + 1] != 'v')) continue;
    out.append(format_.substr(from, at - from));
    args_[next++].appendTo(out);
    from = at + 2;
  }
  out.append(format_.substr(from));
}

}  // namespace ixsentry
