// Member attribution from an IX-F Member Export: which member (ASN and name)
// stands behind a MAC or IP address on an exchange LAN. The export's VLAN
// entries are tied to exchange LANs through their addresses and the embedded
// exchange table, so they line up with the exchange ids the daemons report.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "exchanges/ip_address.h"
#include "receiver/core/member_lookup.h"
#include "receiver/members/member_contacts.h"

namespace ixsentry::receiver {

class MemberDirectory : public MemberLookup {
 public:
  // Reads an export; refuses one that is not JSON (or nests deeper than any
  // export does) or lacks a member_list. Entries that are incomplete (no
  // positive integer ASN, malformed MAC or address) are skipped, because real
  // exports carry such entries.
  static Result<MemberDirectory> parse(std::string_view json);

  // The member using `mac` on exchange LAN `exchangeId`, or else the member
  // the export lists with that MAC anywhere.
  std::optional<MemberInfo> byMAC(int64_t exchangeId, const std::string& mac) const override;
  std::optional<MemberInfo> byAddress(const IPAddress& address) const override;
  size_t memberCount() const override { return memberCount_; }
  // The exchange's short name from the export's ixp_list, for an exchange
  // LAN one of its VLAN prefixes lies in.
  std::optional<std::string> exchangeName(int64_t exchangeId) const override;
  // The addresses a member is told at: the export's contact_email list, or
  // the contact file's when it names the member; empty for none.
  std::vector<std::string> contacts(int64_t asn) const override;
  // The contact file's lists replace the export's for the members it names.
  void overrideContacts(const MemberContacts& overrides);
  // The plan of every exchange LAN (by the embedded table) that holds an
  // address of the export, made when the export is read.
  std::shared_ptr<const neighbours::AddressPlan> addressPlan(int64_t exchangeId) const override;
  std::vector<int64_t> addressPlanLANs() const override;

 private:
  std::map<std::pair<int64_t, std::string>, MemberInfo> macs_;
  std::map<std::string, MemberInfo> macsAnywhere_;
  std::map<std::string, MemberInfo> addresses_;  // by canonical address text
  std::map<int64_t, std::string> exchangeNames_;
  std::map<int64_t, std::shared_ptr<const neighbours::AddressPlan>> addressPlans_;
  MemberContacts contacts_;
  size_t memberCount_ = 0;
};

// The directory in use, replaced whole on reload so that readers keep a
// consistent one for as long as they hold it.
class MemberDirectoryHolder : public MemberSource {
 public:
  explicit MemberDirectoryHolder(std::string path = "", std::string contactsPath = "")
      : path_(std::move(path)), contactsPath_(std::move(contactsPath)) {}

  // (Re)reads the file, or fetches the URL, and the contact file. On
  // failure (unreachable, not an export, an unusable contact line) the
  // previous directory stays in use. Without an export, the directory holds
  // the contact file alone.
  Result<void> load();
  std::shared_ptr<const MemberDirectory> current() const;
  std::shared_ptr<const MemberLookup> currentMembers() const override { return current(); }
  const std::string& path() const { return path_; }

 private:
  Result<MemberDirectory> loadExport() const;

  std::string path_;
  std::string contactsPath_;
  mutable std::mutex mutex_;
  std::shared_ptr<const MemberDirectory> current_;
};

}  // namespace ixsentry::receiver
