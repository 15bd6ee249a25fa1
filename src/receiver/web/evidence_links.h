// Evidence links: a link that opens one incident's page and its pcap for
// someone who may not otherwise read the receiver (a member's NOC, reached
// by mail), until it expires. The link carries a token, an HMAC-SHA256 under
// the receiver's own key over the incident and the expiry, so the receiver
// keeps no list of the links it gave out, and a token cannot be turned into
// one for another incident or a later expiry without the key.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ixsentry::receiver {

inline constexpr size_t evidenceKeyBytes = 32;
using EvidenceKey = std::array<uint8_t, evidenceKeyBytes>;

class EvidenceLinks {
 public:
  // `baseURL`: the receiver as people reach it ("https://sentry.example"),
  // a trailing "/" or not; links are valid `lifetimeDays` from when made.
  EvidenceLinks(const EvidenceKey& key, std::string baseURL, int lifetimeDays);
  ~EvidenceLinks();
  EvidenceLinks(const EvidenceLinks&) = delete;
  EvidenceLinks& operator=(const EvidenceLinks&) = delete;

  // The link to incident `incidentId`'s page, valid from `now` (Unix
  // seconds) for the lifetime: "<base>/incident?id=N&token=T".
  std::string evidenceLink(int64_t incidentId, int64_t now) const;
  // The link to the pcap of all the incident's frames, valid as long:
  // "<base>/api/pcap?incident=N&token=T".
  std::string evidencePcapLink(int64_t incidentId, int64_t now) const;

  // "<expiry>.<64 hex digits>": the token for the incident until `expiry`
  // (Unix seconds). Its characters need no escaping in a URL.
  std::string token(int64_t incidentId, int64_t expiry) const;
  // Whether `token` opens incident `incidentId` at `now`. The MAC is
  // compared in constant time; a malformed, altered, expired token and one
  // for another incident are all just not valid.
  bool opens(std::string_view token, int64_t incidentId, int64_t now) const;

  int lifetimeDays() const { return lifetimeDays_; }

 private:
  std::string macHex(int64_t incidentId, int64_t expiry) const;

  EvidenceKey key_;
  std::string baseURL_;
  int lifetimeDays_;
};

}  // namespace ixsentry::receiver
