// An exchange's IX-F member export read into plain values. Real exports
// carry incomplete entries (no ASN, a malformed MAC or address, a list that
// is no list): those parts are left out rather than refusing the export, so
// every reader sees only what can be used. Only a document that is not JSON
// or lacks the member_list is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "decoder/frame_decoder.h"  // MACAddress
#include "exchanges/ip_address.h"

namespace ixsentry::ixf {

// One address family's entry of a VLAN a member connects to.
struct VlanFamily {
  // The entry's address when it reads as one (of either family: the export
  // files it under "ipv4" or "ipv6", which callers may hold it to).
  std::optional<IPAddress> address;
  std::vector<MACAddress> macs;  // the readable ones, in the export's order, repeats kept
};

// One entry of a connection's vlan_list; a family is absent unless the
// entry holds an object for it.
struct MemberVlan {
  std::optional<VlanFamily> ipv4;
  std::optional<VlanFamily> ipv6;
};

struct ExportMember {
  std::optional<int64_t> asn;                        // when "asnum" is an integer within 64 signed bits
  std::optional<std::string> name;                   // when "name" is a string
  std::optional<std::string> memberType;             // "member_type" when a string: "peering", "ixp", ...
  std::vector<std::string> contactEmails;            // the strings of "contact_email", unchecked
  std::vector<std::vector<MemberVlan>> connections;  // each connection's vlan_list
};

// One entry of the export's ixp_list.
struct ExportExchange {
  std::string shortName;  // empty when absent or not a string
  // The network addresses ("prefix") of its VLANs that read as addresses,
  // both families; enough to tell which exchange LAN a VLAN is.
  std::vector<IPAddress> vlanPrefixes;
};

struct MemberExport {
  std::vector<ExportMember> members;  // every object of member_list, in order
  std::vector<ExportExchange> exchanges;
};

enum class MemberExportFault {
  NotJSON,       // a syntax error, a number too large, or nesting no export has
  NoMemberList,  // JSON, but without a member_list array
};

// Reads an export. Stray bytes of other encodings (exports have carried
// names with them) read as U+FFFD. The message of a NotJSON fault says what
// is wrong and where; that of NoMemberList is "no member_list array".
CodedResult<MemberExport, MemberExportFault> readMemberExport(std::string_view text);

}  // namespace ixsentry::ixf
