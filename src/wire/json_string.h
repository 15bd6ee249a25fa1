// The string rule of the report JSON: how any text, valid UTF-8 or not, is
// written as a JSON string that the receiving service and a browser showing
// it can both take safely.
#pragma once

#include <string>
#include <string_view>

namespace ixsentry {

// Appends `text` to `out` between quotation marks. Quotation mark and
// backslash are escaped with a backslash; \b \f \n \r \t are used for those
// controls and \u00xx for every other byte below 0x20; <, > and & become
// \u003c, \u003e and \u0026 so the text can never open markup; U+2028 and
// U+2029 are escaped because JavaScript treats them as line ends. Each byte
// that does not begin a complete, valid UTF-8 sequence is written as \ufffd.
void appendJSONString(std::string& out, std::string_view text);

// Length of the valid UTF-8 sequence that starts at text[at] (a byte of 0x80
// or above), or 0 when that byte does not begin one. Overlong forms,
// surrogates (U+D800..U+DFFF), code points above U+10FFFF and sequences cut
// short are all invalid.
size_t utf8SequenceLength(std::string_view text, size_t at);

// True when `text` is wholly valid UTF-8: no overlong forms, no surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF and no sequence cut short. The
// receiver holds every string it reads from an upload to this rule.
bool isValidUTF8(std::string_view text);

// `text` with each byte that does not begin a complete, valid UTF-8 sequence
// replaced by U+FFFD, the same bytes appendJSONString writes as \ufffd.
std::string replacingInvalidUTF8(std::string_view text);

}  // namespace ixsentry
