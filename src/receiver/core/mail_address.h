// Whether a text is a mail address the receiver writes to: member contacts
// from the export and the contact file, and the addresses of its options.
#pragma once

#include <string_view>

namespace ixsentry::receiver {

// A plain address ("noc@example.net"): a local part of letters, digits and
// the few marks addresses commonly use, one "@", and a domain of labels. No
// display name, no quoting, no comments, nothing that could end a header or
// name a second recipient.
bool isMailAddress(std::string_view text);

}  // namespace ixsentry::receiver
