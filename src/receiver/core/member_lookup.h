// Who stands behind a MAC or IP address on an exchange LAN, as the parts that
// show or store it ask: the member export's answers, behind an interface so
// that ingest, the pages and the notifications read the export without
// depending on how it is read or refreshed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exchanges/ip_address.h"
#include "neighbours/judgement.h"

namespace ixsentry::receiver {

struct MemberInfo {
  int64_t asn = 0;
  std::string name;

  friend bool operator==(const MemberInfo&, const MemberInfo&) = default;
};

class MemberLookup {
 public:
  virtual ~MemberLookup() = default;

  // The member using `mac` on exchange LAN `exchangeId`, or else the member
  // the export lists with that MAC anywhere.
  virtual std::optional<MemberInfo> byMAC(int64_t exchangeId, const std::string& mac) const = 0;
  virtual std::optional<MemberInfo> byAddress(const IPAddress& address) const = 0;
  virtual size_t memberCount() const = 0;
  // The exchange's short name, for an exchange LAN the export knows.
  virtual std::optional<std::string> exchangeName(int64_t exchangeId) const = 0;
  // The addresses a member is told at; empty for none.
  virtual std::vector<std::string> contacts(int64_t asn) const = 0;
  // Who the export gives the addresses of exchange LAN `exchangeId` to, for
  // judging address resolution there; null when it gives none there.
  virtual std::shared_ptr<const neighbours::AddressPlan> addressPlan(int64_t /*exchangeId*/) const { return nullptr; }
  // The exchange LANs it gives addresses on (each has a plan), in order.
  virtual std::vector<int64_t> addressPlanLANs() const { return {}; }

 protected:
  MemberLookup() = default;
  MemberLookup(const MemberLookup&) = default;
  MemberLookup& operator=(const MemberLookup&) = default;
};

// The lookup in use, replaced whole when the export is read again: a reader
// keeps the one it took for as long as it holds it.
class MemberSource {
 public:
  virtual ~MemberSource() = default;
  // Null before anything was read.
  virtual std::shared_ptr<const MemberLookup> currentMembers() const = 0;
};

}  // namespace ixsentry::receiver
