#include "ixf/member_export.h"

#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "decoder/mac_text.h"
#include "wire/json_string.h"

namespace ixsentry::ixf {

namespace {

using nlohmann::json;

// An export nests about ten levels deep; anything far deeper is no export,
// and is refused before it costs memory for nothing.
constexpr int deepestNesting = 64;

// The member `key` of `value`, or nullptr when `value` is no object or lacks it.
const json* memberOf(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

// The array member `key` of `value`, or nullptr when there is none.
const json* arrayOf(const json& value, const char* key) {
  const json* found = memberOf(value, key);
  return found != nullptr && found->is_array() ? found : nullptr;
}

// The string member `key` of `value`, or nullptr when there is none.
const std::string* stringOf(const json& value, const char* key) {
  const json* found = memberOf(value, key);
  return found != nullptr && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// The value when it is an integer number that fits 64 signed bits.
std::optional<int64_t> integerOf(const json& value) {
  if (value.is_number_unsigned()) {
    const uint64_t number = value.get<uint64_t>();
    if (number > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

// Why reading a document stopped.
enum class DocumentFault {
  None,
  Syntax,   // a syntax error, or a number too large for a double
  TooDeep,  // nesting deeper than deepestNesting
};

// Builds the document like the library's own reader, but stops at the first
// object or array nested deeper than deepestNesting, before it costs stack
// or memory, and keeps the reader's own message for any other fault.
class DepthLimitedReader : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  explicit DepthLimitedReader(json& document) : json_sax_dom_parser(document, /*allow_exceptions=*/false) {}

  bool start_object(std::size_t length) {
    if (!enter()) return false;
    return json_sax_dom_parser::start_object(length);
  }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool start_array(std::size_t length) {
    if (!enter()) return false;
    return json_sax_dom_parser::start_array(length);
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }
  template <typename Exception>
  bool parse_error(std::size_t position, const std::string& lastToken, const Exception& error) {
    fault_ = DocumentFault::Syntax;
    message_ = error.what();
    return json_sax_dom_parser::parse_error(position, lastToken, error);
  }

  DocumentFault fault() const { return fault_; }
  const std::string& message() const { return message_; }

 private:
  bool enter() {
    if (depth_ >= deepestNesting) {
      fault_ = DocumentFault::TooDeep;
      return false;
    }
    ++depth_;
    return true;
  }

  int depth_ = 0;  // objects and arrays open around the next value
  DocumentFault fault_ = DocumentFault::None;
  std::string message_;
};

std::unexpected<CodedError<MemberExportFault>> notJSON(std::string message) {
  return std::unexpected(CodedError<MemberExportFault>{MemberExportFault::NotJSON, std::move(message)});
}

CodedResult<json, MemberExportFault> parseDocument(std::string_view text) {
  // JSON is UTF-8, but exports have carried names with stray bytes of other
  // encodings: those are read as U+FFFD rather than losing the export.
  std::string repaired;
  if (!isValidUTF8(text)) {
    repaired = replacingInvalidUTF8(text);
    text = repaired;
  }
  json document;
  DepthLimitedReader reader(document);
  json::sax_parse(text.begin(), text.end(), &reader);
  switch (reader.fault()) {
    case DocumentFault::None: return document;
    case DocumentFault::TooDeep: return notJSON("nesting deeper than " + std::to_string(deepestNesting) + " levels");
    case DocumentFault::Syntax: break;
  }
  // The library's text begins with its own tag in brackets; the rest says
  // what and where.
  std::string message = reader.message();
  if (const size_t tagEnd = message.find("] "); !message.empty() && message[0] == '[' && tagEnd != std::string::npos) {
    message.erase(0, tagEnd + 2);
  }
  return notJSON(std::move(message));
}

std::optional<VlanFamily> familyOf(const json& vlan, const char* key) {
  const json* entry = memberOf(vlan, key);
  if (entry == nullptr || !entry->is_object()) return std::nullopt;
  VlanFamily family;
  if (const std::string* address = stringOf(*entry, "address")) family.address = IPAddress::parse(*address);
  if (const json* macs = arrayOf(*entry, "mac_addresses")) {
    for (const json& mac : *macs) {
      if (!mac.is_string()) continue;
      if (std::optional<MACAddress> parsed = parseMACText(mac.get_ref<const std::string&>())) {
        family.macs.push_back(*parsed);
      }
    }
  }
  return family;
}

ExportMember memberFrom(const json& entry) {
  ExportMember member;
  if (const json* asn = memberOf(entry, "asnum")) member.asn = integerOf(*asn);
  if (const std::string* name = stringOf(entry, "name")) member.name = *name;
  if (const std::string* type = stringOf(entry, "member_type")) member.memberType = *type;
  if (const json* emails = arrayOf(entry, "contact_email")) {
    for (const json& email : *emails) {
      if (email.is_string()) member.contactEmails.push_back(email.get<std::string>());
    }
  }
  const json* connections = arrayOf(entry, "connection_list");
  if (connections == nullptr) return member;
  for (const json& connection : *connections) {
    const json* vlans = arrayOf(connection, "vlan_list");
    if (vlans == nullptr) continue;
    std::vector<MemberVlan>& read = member.connections.emplace_back();
    for (const json& vlan : *vlans) {
      if (!vlan.is_object()) continue;
      read.push_back(MemberVlan{familyOf(vlan, "ipv4"), familyOf(vlan, "ipv6")});
    }
  }
  return member;
}

ExportExchange exchangeFrom(const json& entry) {
  ExportExchange exchange;
  if (const std::string* shortName = stringOf(entry, "shortname")) exchange.shortName = *shortName;
  const json* vlans = arrayOf(entry, "vlan");
  if (vlans == nullptr) return exchange;
  for (const json& vlan : *vlans) {
    for (const char* family : {"ipv4", "ipv6"}) {
      const json* familyEntry = memberOf(vlan, family);
      const std::string* prefix = familyEntry ? stringOf(*familyEntry, "prefix") : nullptr;
      if (prefix == nullptr) continue;
      if (std::optional<IPAddress> address = IPAddress::parse(*prefix)) exchange.vlanPrefixes.push_back(*address);
    }
  }
  return exchange;
}

}  // namespace

CodedResult<MemberExport, MemberExportFault> readMemberExport(std::string_view text) {
  CodedResult<json, MemberExportFault> document = parseDocument(text);
  if (!document) return std::unexpected(std::move(document.error()));
  const json* members = arrayOf(*document, "member_list");
  if (members == nullptr) {
    return std::unexpected(CodedError<MemberExportFault>{MemberExportFault::NoMemberList, "no member_list array"});
  }
  MemberExport read;
  read.members.reserve(members->size());
  for (const json& entry : *members) {
    if (entry.is_object()) read.members.push_back(memberFrom(entry));
  }
  if (const json* exchanges = arrayOf(*document, "ixp_list")) {
    for (const json& entry : *exchanges) {
      if (entry.is_object()) read.exchanges.push_back(exchangeFrom(entry));
    }
  }
  return read;
}

}  // namespace ixsentry::ixf
