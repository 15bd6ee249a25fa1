// The address-resolution sensors' side of the store: a minute goes in once,
// adding to its hour's counts of claims, queries, frames and probes, and is
// judged in the same transaction against the exchange LAN's address plan
// over the hour stored so far, its findings continuing the incidents as
// known-bad frames do. The pages read the counts back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "neighbours/judgement.h"
#include "receiver/store/batch_writer.h"
#include "wire/neighbour_document.h"

namespace ixsentry::receiver {

// A kind as the store keeps it, in the document's words (claimKindText),
// read back.
std::optional<ClaimKind> claimKindNamed(std::string_view name);

struct NeighbourMinute {
  std::string sender;      // the posting sensor's address
  int64_t receivedAt = 0;  // Unix seconds
  std::string bodyDigest;  // the SHA-256 of the body as posted, in hex; empty: not checked
  NeighbourDocument document;
  // What the minute is judged against: the LAN's plan (null when no member
  // export covers the LAN; the minute is then only counted) and the
  // thresholds with the exchange's own addresses and MACs.
  std::shared_ptr<const neighbours::AddressPlan> plan;
  neighbours::JudgementSettings settings;
};

struct NeighbourStoreOutcome {
  StoreOutcome outcome = StoreOutcome::Stored;
  int64_t findings = 0;  // findings the minute added to (incidents opened, continued or reopened)
  int64_t examples = 0;  // example frames kept as the findings' evidence
};

// One (address, MAC, kind) over a window, or one (target, querier).
struct NeighbourClaimCount {
  std::string address;
  std::string mac;
  ClaimKind kind = ClaimKind::ArpReply;
  int64_t frames = 0;
  int64_t firstSeen = 0;
  int64_t lastSeen = 0;
};
struct NeighbourQueryCount {
  std::string target;
  std::string querier;
  int64_t queries = 0;
  int64_t firstSeen = 0;
  int64_t lastSeen = 0;
};
// The latest probe of a member address.
struct ProbeState {
  std::string address;
  bool answering = false;
  int64_t since = 0;  // the first probe with the current outcome
  int64_t lastAsked = 0;
  std::vector<std::string> answeredBy;
};

// One hour's frames by kind, of one or more MACs summed. A frame counts in
// broadcast or multicast by where it went and in ARP or ND by what it is,
// so the kinds overlap.
struct NeighbourFrameHour {
  int64_t hour = 0;  // Unix seconds of the hour's start
  int64_t broadcast = 0;
  int64_t multicast = 0;
  int64_t arp = 0;
  int64_t nd = 0;
};

class NeighbourStore {
 public:
  virtual ~NeighbourStore() = default;

  // Stores and judges the minute in one transaction; a body stored before
  // (by its digest) is not stored again.
  virtual Result<NeighbourStoreOutcome> storeNeighbourMinute(const NeighbourMinute& minute) = 0;

  // The hours in [from, to) of one exchange LAN, summed.
  virtual Result<std::vector<NeighbourClaimCount>> neighbourClaims(int64_t exchangeId, int64_t from, int64_t to) = 0;
  virtual Result<std::vector<NeighbourQueryCount>> neighbourQueries(int64_t exchangeId, int64_t from, int64_t to) = 0;
  virtual Result<std::vector<ProbeState>> probeStates(int64_t exchangeId) = 0;
  // The hours in [from, to) of one exchange LAN with frames of these MACs,
  // summed over them, in order.
  virtual Result<std::vector<NeighbourFrameHour>> neighbourFrameHours(int64_t exchangeId,
                                                                      const std::vector<std::string>& macs,
                                                                      int64_t from, int64_t to) = 0;
  // The exchange LANs with counts in [from, to).
  virtual Result<std::vector<int64_t>> neighbourExchanges(int64_t from, int64_t to) = 0;
};

}  // namespace ixsentry::receiver
