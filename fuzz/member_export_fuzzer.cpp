// Feeds arbitrary bytes to the reader of the IX-F member export. A refusal
// must carry a one-line reason (it goes into the log as it is). The reading
// must not depend on white space after the document, and whatever a lookup
// finds must be a member with a positive ASN.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "exchanges/ip_address.h"
#include "fuzz_invariant.h"
#include "receiver/members/member_directory.h"

namespace {

using ixsentry::Result;
using ixsentry::receiver::MemberDirectory;
using ixsentry::receiver::MemberInfo;

using ixsentry::fuzzing::require;

// Looks up each MAC-shaped and address-shaped piece of the input.
void lookUpPiecesOf(const MemberDirectory& directory, std::string_view text) {
  const auto requireMember = [](const std::optional<MemberInfo>& found) {
    require(!found || found->asn > 0, "a lookup found a member without a positive ASN");
  };
  for (size_t at = 0; at + 17 <= text.size(); ++at) {
    if (text[at + 2] != ':' && text[at + 2] != '-') continue;
    std::string mac(text.substr(at, 17));
    for (char& c : mac) c = c == '-' ? ':' : static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    requireMember(directory.byMAC(0, mac));
  }
  size_t start = 0;
  while (start < text.size()) {
    const size_t quote = text.find('"', start);
    if (quote == std::string_view::npos) break;
    const size_t end = text.find('"', quote + 1);
    if (end == std::string_view::npos) break;
    if (std::optional<ixsentry::IPAddress> address =
            ixsentry::IPAddress::parse(text.substr(quote + 1, end - quote - 1))) {
      requireMember(directory.byAddress(*address));
    }
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Result<MemberDirectory> directory = MemberDirectory::parse(text);
  const Result<MemberDirectory> spaced = MemberDirectory::parse(std::string(text) + " \n");
  require(directory.has_value() == spaced.has_value(), "white space after the document changed the outcome");
  if (!directory) {
    const std::string& message = directory.error().message;
    require(!message.empty(), "a refusal without a reason");
    require(message.find('\n') == std::string::npos && message.find('\r') == std::string::npos,
            "a reason of more than one line");
    return 0;
  }
  require(directory->memberCount() == spaced->memberCount(), "white space after the document changed the members");
  lookUpPiecesOf(*directory, text);
  return 0;
}
