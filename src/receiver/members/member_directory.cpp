/*
 * Builds lookup tables from a member export and swaps them in for readers. Parsing walks members,
 * their connections and VLANs to fill maps by address and by MAC, then makes an address plan for
 * each exchange LAN found and names LANs from the export's exchanges. The holder's load() reads
 * the contact file first, then the export, lays the contacts over the result and publishes it as a
 * const object. Lookups on a published directory therefore need no lock; only the holder's pointer
 * is guarded by the mutex.
 */
#include "receiver/members/member_directory.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "common/url_redaction.h"
#include "decoder/mac_text.h"
#include "exchanges/exchange_table.h"
#include "ixf/member_export.h"
#include "receiver/members/export_download.h"

namespace ixsentry::receiver {

namespace {

// IX-F asks for "xx:xx:xx:xx:xx:xx" in lower case; exports also use upper
// case and dashes, which mean the same address: the directory keys on the
// one form.
void addFamily(const ixf::VlanFamily& family, const MemberInfo& info, std::map<std::string, MemberInfo>& addresses,
               std::map<std::pair<int64_t, std::string>, MemberInfo>& macs,
               std::map<std::string, MemberInfo>& macsAnywhere) {
  // Stays 0 when the entry has no address or the address lies on no known LAN; its MACs are then
  // found only through `macsAnywhere`.
  int64_t exchange = 0;
  if (family.address) {
    addresses[family.address->text()] = info;
    const int64_t found = isIXPRange(*family.address);
    if (found != noExchangeLAN) exchange = found;
  }
  for (const MACAddress& mac : family.macs) {
    std::string normal = macText(mac);
    if (exchange != 0) macs[{exchange, normal}] = info;
    // emplace keeps the first member listed with a MAC, while the per-exchange map above keeps the
    // last. `normal` is moved here, so this must come after that map has copied it.
    macsAnywhere.emplace(std::move(normal), info);
  }
}

}  // namespace

Result<MemberDirectory> MemberDirectory::parse(std::string_view text) {
  CodedResult<ixf::MemberExport, ixf::MemberExportFault> read = ixf::readMemberExport(text);
  if (!read) return fail(std::move(read.error().message));
  MemberDirectory directory;
  for (const ixf::ExportMember& member : read->members) {
    if (!member.asn || *member.asn <= 0) continue;
    const int64_t asn = *member.asn;
    const MemberInfo info{asn, member.name.value_or("")};
    // Counts export entries, not distinct ASNs: two entries with one ASN count twice, and their
    // contact addresses merge into one list.
    ++directory.memberCount_;
    for (const std::string& email : member.contactEmails) {
      if (!isMailAddress(email)) continue;
      std::vector<std::string>& list = directory.contacts_[asn];
      if (std::find(list.begin(), list.end(), email) == list.end()) list.push_back(email);
    }
    for (const std::vector<ixf::MemberVlan>& connection : member.connections) {
      for (const ixf::MemberVlan& vlan : connection) {
        for (const std::optional<ixf::VlanFamily>* family : {&vlan.ipv4, &vlan.ipv6}) {
          if (*family) addFamily(**family, info, directory.addresses_, directory.macs_, directory.macsAnywhere_);
        }
      }
    }
  }
  // Every exchange LAN the export's addresses lie on gets its address
  // plan, over the LAN's prefixes in the embedded table.
  std::set<int64_t> lans;
  // This pass has no ASN check, so a LAN gets a plan even if the only addresses on it belong to
  // entries skipped above. The set makes each LAN's plan be built once.
  for (const ixf::ExportMember& member : read->members) {
    for (const std::vector<ixf::MemberVlan>& connection : member.connections) {
      for (const ixf::MemberVlan& vlan : connection) {
        for (const std::optional<ixf::VlanFamily>* family : {&vlan.ipv4, &vlan.ipv6}) {
          if (!*family || !(*family)->address) continue;
          if (const int64_t lan = isIXPRange(*(*family)->address); lan != noExchangeLAN && lan != 0) lans.insert(lan);
        }
      }
    }
  }
  for (const int64_t lan : lans) {
    const std::vector<IPPrefix> prefixes = exchangeLANPrefixes(lan);
    // Held by shared pointer, so addressPlan() hands a plan out without copying it, and a caller
    // can keep it after this directory has been replaced.
    directory.addressPlans_.emplace(
        lan, std::make_shared<const neighbours::AddressPlan>(neighbours::buildAddressPlan(*read, prefixes)));
  }
  // The exchanges the export describes, each matched to the exchange LANs
  // of its VLANs' prefixes, so that pages can name a LAN.
  for (const ixf::ExportExchange& exchange : read->exchanges) {
    if (exchange.shortName.empty()) continue;
    for (const IPAddress& prefix : exchange.vlanPrefixes) {
      const int64_t lan = isIXPRange(prefix);
      // If prefixes of two exchanges fall on the same LAN, the first name stays.
      if (lan != noExchangeLAN) directory.exchangeNames_.emplace(lan, exchange.shortName);
    }
  }
  return directory;
}

std::shared_ptr<const neighbours::AddressPlan> MemberDirectory::addressPlan(int64_t exchangeId) const {
  auto found = addressPlans_.find(exchangeId);
  // Null means that no address in the export lies on this LAN.
  return found == addressPlans_.end() ? nullptr : found->second;
}

std::vector<int64_t> MemberDirectory::addressPlanLANs() const {
  std::vector<int64_t> lans;
  lans.reserve(addressPlans_.size());
  for (const auto& [lan, plan] : addressPlans_) lans.push_back(lan);
  return lans;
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
  // Replaces the whole list rather than merging, and adds an entry for an ASN the export does not
  // mention.
  for (const auto& [asn, addresses] : overrides) contacts_[asn] = addresses;
}

std::optional<MemberInfo> MemberDirectory::byMAC(int64_t exchangeId, const std::string& mac) const {
  // Keys were written by macText and are compared as plain text, so `mac` must be in that same
  // form to be found.
  if (auto found = macs_.find({exchangeId, mac}); found != macs_.end()) return found->second;
  // The same router often keeps its MAC on several exchanges: a MAC the
  // export lists elsewhere still names the member.
  if (auto found = macsAnywhere_.find(mac); found != macsAnywhere_.end()) return found->second;
  return std::nullopt;
}

std::optional<MemberInfo> MemberDirectory::byAddress(const IPAddress& address) const {
  // Uses the same text() form that addFamily stored the key in.
  auto found = addresses_.find(address.text());
  if (found == addresses_.end()) return std::nullopt;
  return found->second;
}

namespace {

Result<std::string> readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail("cannot read " + path + ": " + std::strerror(errno));
  std::ostringstream contents;
  // An empty file inserts nothing and sets failbit on `contents`, but str() still returns the
  // empty text, so it counts as read.
  contents << file.rdbuf();
  return contents.str();
}

}  // namespace

Result<void> MemberDirectoryHolder::load() {
  std::optional<MemberContacts> overrides;
  // The contact file is parsed before the export is fetched, so a bad line in it fails the load
  // without a download.
  if (!contactsPath_.empty()) {
    Result<std::string> text = readFile(contactsPath_);
    if (!text) return std::unexpected(text.error());
    Result<MemberContacts> parsed = parseMemberContacts(*text);
    if (!parsed) return fail(contactsPath_ + ": " + parsed.error().message);
    overrides = std::move(*parsed);
  }
  Result<MemberDirectory> parsed = path_.empty() ? Result<MemberDirectory>(MemberDirectory()) : loadExport();
  if (!parsed) return std::unexpected(parsed.error());
  // Must happen before the directory is wrapped as const below, since readers may share it from
  // then on.
  if (overrides) parsed->overrideContacts(*overrides);
  auto fresh = std::make_shared<const MemberDirectory>(std::move(*parsed));
  // The lock is taken only for the pointer swap, after all reading and parsing, so a slow download
  // never blocks current().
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
  // The parser sees only text, so the source is added to its error here; errors from reading or
  // downloading are passed on as they are.
  if (!parsed) return fail(redactedURL(path_) + ": " + parsed.error().message);
  return parsed;
}

std::shared_ptr<const MemberDirectory> MemberDirectoryHolder::current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The pointer is copied under the lock, and the copy keeps that directory alive across a reload.
  // It is null until a load() has succeeded.
  return current_;
}

}  // namespace ixsentry::receiver
