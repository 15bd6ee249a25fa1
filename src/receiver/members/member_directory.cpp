#include "receiver/members/member_directory.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "exchanges/exchange_table.h"
#include "receiver/members/json_value.h"

namespace ixsentry::receiver {

namespace {

// IX-F asks for "xx:xx:xx:xx:xx:xx" in lower case; exports also use upper
// case and dashes, which mean the same address.
std::optional<std::string> normalisedMAC(std::string text) {
  if (text.size() != 17) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    char& c = text[i];
    if (i % 3 == 2) {
      if (c != ':' && c != '-') return std::nullopt;
      c = ':';
    } else if (c >= 'A' && c <= 'F') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return std::nullopt;
    }
  }
  return text;
}

}  // namespace

std::optional<MemberDirectory> MemberDirectory::parse(std::string_view json, std::string& error) {
  std::optional<JSONValue> document = JSONValue::parse(json, error);
  if (!document) return std::nullopt;
  const JSONValue* members = document->get("member_list");
  if (members == nullptr || !members->isArray()) {
    error = "no member_list array";
    return std::nullopt;
  }
  MemberDirectory directory;
  for (const JSONValue& member : members->array()) {
    const JSONValue* asnValue = member.get("asnum");
    std::optional<int64_t> asn = asnValue ? asnValue->integer() : std::nullopt;
    if (!asn || *asn <= 0) continue;
    MemberInfo info{*asn, ""};
    if (const JSONValue* name = member.get("name"); name != nullptr && name->isString()) info.name = name->string();
    ++directory.memberCount_;
    const JSONValue* connections = member.get("connection_list");
    if (connections == nullptr || !connections->isArray()) continue;
    for (const JSONValue& connection : connections->array()) {
      const JSONValue* vlans = connection.get("vlan_list");
      if (vlans == nullptr || !vlans->isArray()) continue;
      for (const JSONValue& vlan : vlans->array()) {
        for (const char* family : {"ipv4", "ipv6"}) {
          const JSONValue* entry = vlan.get(family);
          if (entry == nullptr || !entry->isObject()) continue;
          int64_t exchange = 0;
          if (const JSONValue* address = entry->get("address"); address != nullptr && address->isString()) {
            if (std::optional<IPAddress> parsed = IPAddress::parse(address->string())) {
              directory.addresses_[parsed->text()] = info;
              const int64_t found = isIXPRange(*parsed);
              if (found != noExchangeLAN) exchange = found;
            }
          }
          const JSONValue* macs = entry->get("mac_addresses");
          if (macs == nullptr || !macs->isArray()) continue;
          for (const JSONValue& mac : macs->array()) {
            if (!mac.isString()) continue;
            std::optional<std::string> normal = normalisedMAC(mac.string());
            if (!normal) continue;
            if (exchange != 0) directory.macs_[{exchange, *normal}] = info;
            directory.macsAnywhere_.emplace(*normal, info);
          }
        }
      }
    }
  }
  return directory;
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

bool MemberDirectoryHolder::load(std::string& error) {
  std::ifstream file(path_, std::ios::binary);
  if (!file) {
    error = "cannot read " + path_ + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream contents;
  contents << file.rdbuf();
  std::optional<MemberDirectory> parsed = MemberDirectory::parse(contents.str(), error);
  if (!parsed) {
    error = path_ + ": " + error;
    return false;
  }
  auto fresh = std::make_shared<const MemberDirectory>(std::move(*parsed));
  std::lock_guard<std::mutex> lock(mutex_);
  current_ = std::move(fresh);
  return true;
}

std::shared_ptr<const MemberDirectory> MemberDirectoryHolder::current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

}  // namespace ixsentry::receiver
