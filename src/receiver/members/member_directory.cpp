#include "receiver/members/member_directory.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/url_redaction.h"
#include "decoder/mac_text.h"
#include "exchanges/exchange_table.h"
#include "receiver/members/export_download.h"
#include "wire/json_string.h"

namespace ixsentry::receiver {

namespace {

using nlohmann::json;

// An export nests about ten levels deep; anything far deeper is no export,
// and is refused before it costs memory for nothing.
constexpr int deepestNesting = 64;

// IX-F asks for "xx:xx:xx:xx:xx:xx" in lower case; exports also use upper
// case and dashes, which mean the same address.
std::optional<std::string> normalisedMAC(std::string_view text) {
  const std::optional<MACAddress> mac = parseMACText(text);
  if (!mac) return std::nullopt;
  return macText(*mac);
}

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

Result<json> parseDocument(std::string_view text) {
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
    case DocumentFault::TooDeep: return fail("nesting deeper than " + std::to_string(deepestNesting) + " levels");
    case DocumentFault::Syntax: break;
  }
  // The library's text begins with its own tag in brackets; the rest says
  // what and where.
  std::string message = reader.message();
  if (const size_t tagEnd = message.find("] "); !message.empty() && message[0] == '[' && tagEnd != std::string::npos) {
    message.erase(0, tagEnd + 2);
  }
  return fail(message);
}

}  // namespace

Result<MemberDirectory> MemberDirectory::parse(std::string_view text) {
  Result<json> document = parseDocument(text);
  if (!document) return std::unexpected(std::move(document.error()));
  const json* members = arrayOf(*document, "member_list");
  if (members == nullptr) return fail("no member_list array");
  MemberDirectory directory;
  for (const json& member : *members) {
    const json* asnValue = memberOf(member, "asnum");
    std::optional<int64_t> asn = asnValue ? integerOf(*asnValue) : std::nullopt;
    if (!asn || *asn <= 0) continue;
    MemberInfo info{*asn, ""};
    if (const json* name = memberOf(member, "name"); name != nullptr && name->is_string()) {
      info.name = name->get<std::string>();
    }
    ++directory.memberCount_;
    if (const json* emails = arrayOf(member, "contact_email")) {
      for (const json& email : *emails) {
        if (!email.is_string() || !isMailAddress(email.get_ref<const std::string&>())) continue;
        std::vector<std::string>& list = directory.contacts_[*asn];
        if (std::find(list.begin(), list.end(), email.get<std::string>()) == list.end()) {
          list.push_back(email.get<std::string>());
        }
      }
    }
    const json* connections = arrayOf(member, "connection_list");
    if (connections == nullptr) continue;
    for (const json& connection : *connections) {
      const json* vlans = arrayOf(connection, "vlan_list");
      if (vlans == nullptr) continue;
      for (const json& vlan : *vlans) {
        for (const char* family : {"ipv4", "ipv6"}) {
          const json* entry = memberOf(vlan, family);
          if (entry == nullptr || !entry->is_object()) continue;
          int64_t exchange = 0;
          if (const json* address = memberOf(*entry, "address"); address != nullptr && address->is_string()) {
            if (std::optional<IPAddress> parsed = IPAddress::parse(address->get_ref<const std::string&>())) {
              directory.addresses_[parsed->text()] = info;
              const int64_t found = isIXPRange(*parsed);
              if (found != noExchangeLAN) exchange = found;
            }
          }
          const json* macs = arrayOf(*entry, "mac_addresses");
          if (macs == nullptr) continue;
          for (const json& mac : *macs) {
            if (!mac.is_string()) continue;
            std::optional<std::string> normal = normalisedMAC(mac.get<std::string>());
            if (!normal) continue;
            if (exchange != 0) directory.macs_[{exchange, *normal}] = info;
            directory.macsAnywhere_.emplace(*normal, info);
          }
        }
      }
    }
  }
  // The exchanges the export describes, each matched to the exchange LANs
  // of its VLANs' prefixes, so that pages can name a LAN.
  if (const json* exchanges = arrayOf(*document, "ixp_list")) {
    for (const json& exchange : *exchanges) {
      const json* shortName = memberOf(exchange, "shortname");
      if (shortName == nullptr || !shortName->is_string() || shortName->get_ref<const std::string&>().empty()) continue;
      const json* vlans = arrayOf(exchange, "vlan");
      if (vlans == nullptr) continue;
      for (const json& vlan : *vlans) {
        for (const char* family : {"ipv4", "ipv6"}) {
          const json* entry = memberOf(vlan, family);
          const json* prefix = entry ? memberOf(*entry, "prefix") : nullptr;
          if (prefix == nullptr || !prefix->is_string()) continue;
          std::optional<IPAddress> address = IPAddress::parse(prefix->get_ref<const std::string&>());
          if (!address) continue;
          const int64_t lan = isIXPRange(*address);
          if (lan != noExchangeLAN) directory.exchangeNames_.emplace(lan, shortName->get<std::string>());
        }
      }
    }
  }
  return directory;
}

std::optional<std::string> MemberDirectory::exchangeName(int64_t exchangeId) const {
  auto found = exchangeNames_.find(exchangeId);
  if (found == exchangeNames_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> MemberDirectory::contacts(int64_t asn) const {
  auto found = contacts_.find(asn);
  return found == contacts_.end() ? std::vector<std::string>() : found->second;
}

void MemberDirectory::overrideContacts(const MemberContacts& overrides) {
  for (const auto& [asn, addresses] : overrides) contacts_[asn] = addresses;
}

std::optional<MemberInfo> MemberDirectory::byMAC(int64_t exchangeId, const std::string& mac) const {
  if (auto found = macs_.find({exchangeId, mac}); found != macs_.end()) return found->second;
  // The same router often keeps its MAC on several exchanges: a MAC the
  // export lists elsewhere still names the member.
  if (auto found = macsAnywhere_.find(mac); found != macsAnywhere_.end()) return found->second;
  return std::nullopt;
}

std::optional<MemberInfo> MemberDirectory::byAddress(const IPAddress& address) const {
  auto found = addresses_.find(address.text());
  if (found == addresses_.end()) return std::nullopt;
  return found->second;
}

namespace {

Result<std::string> readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail("cannot read " + path + ": " + std::strerror(errno));
  std::ostringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

}  // namespace

Result<void> MemberDirectoryHolder::load() {
  std::optional<MemberContacts> overrides;
  if (!contactsPath_.empty()) {
    Result<std::string> text = readFile(contactsPath_);
    if (!text) return std::unexpected(text.error());
    Result<MemberContacts> parsed = parseMemberContacts(*text);
    if (!parsed) return fail(contactsPath_ + ": " + parsed.error().message);
    overrides = std::move(*parsed);
  }
  Result<MemberDirectory> parsed = path_.empty() ? Result<MemberDirectory>(MemberDirectory()) : loadExport();
  if (!parsed) return std::unexpected(parsed.error());
  if (overrides) parsed->overrideContacts(*overrides);
  auto fresh = std::make_shared<const MemberDirectory>(std::move(*parsed));
  std::lock_guard<std::mutex> lock(mutex_);
  current_ = std::move(fresh);
  return {};
}

Result<MemberDirectory> MemberDirectoryHolder::loadExport() const {
  std::string text;
  if (isExportURL(path_)) {
    Result<std::string> downloaded = downloadExport(path_);
    if (!downloaded) return std::unexpected(downloaded.error());
    text = std::move(*downloaded);
  } else {
    Result<std::string> read = readFile(path_);
    if (!read) return std::unexpected(read.error());
    text = std::move(*read);
  }
  Result<MemberDirectory> parsed = MemberDirectory::parse(text);
  if (!parsed) return fail(redactedURL(path_) + ": " + parsed.error().message);
  return parsed;
}

std::shared_ptr<const MemberDirectory> MemberDirectoryHolder::current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

}  // namespace ixsentry::receiver
