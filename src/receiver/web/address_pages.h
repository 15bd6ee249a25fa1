// What the address-resolution sensors' counts say about one exchange LAN's
// addresses, as pages and JSON:
//   GET /addresses?exchange=N, /api/addresses?exchange=N: every address the
//     export assigns or someone claimed or the sensor probed in the last 24
//     hours, with the member the export gives it to, the MACs claiming it
//     (each with when it was last seen), whether it answers the sensor's
//     probes and since when, and what the last hour's judgement flags;
//   GET /dead-addresses?exchange=N, /api/dead-addresses?exchange=N: the
//     addresses nobody holds that members keep asking for in the last 24
//     hours, with the queries an hour and who asks; format=text gives one
//     address a line.
// Without exchange= the two pages list the exchange LANs to choose from.
// A member's page shows its own addresses the same way, and its frames by
// kind (memberNeighbours).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "neighbours/judgement.h"
#include "receiver/core/member_lookup.h"
#include "receiver/core/request_context.h"
#include "receiver/http/http_message.h"
#include "receiver/store/neighbour_store.h"
#include "receiver/web/page_rendering.h"

namespace ixsentry::receiver {

// How far back the address views look.
inline constexpr int64_t addressViewSeconds = 24 * 3600;

struct AddressClaimant {
  std::string mac;
  std::optional<int64_t> memberAsn;  // the member the export lists the MAC for
  int64_t frames = 0;
  int64_t lastSeen = 0;
};

struct AddressRow {
  std::string address;
  std::optional<int64_t> memberAsn;  // the member the export assigns it to
  std::string memberName;
  bool exchangeOwn = false;  // the exchange's own, by the export or --own
  std::vector<AddressClaimant> claimants;
  std::optional<bool> answering;  // none: never probed
  int64_t answeringSince = 0;
  std::vector<std::string> flags;  // the last hour's finding labels on it
};

struct DeadAddressRow {
  std::string address;
  int64_t queries = 0;
  double queriesPerHour = 0;  // over the hours of the window
  int64_t lastSeen = 0;
  std::vector<std::string> askers;  // "AS64500" or the MAC, in order
};

struct AddressView {
  std::vector<AddressRow> addresses;  // in address order, IPv4 first
  std::vector<DeadAddressRow> dead;   // the most asked first
};

// The view of exchange LAN `exchangeId` over [now - addressViewSeconds, now).
Result<AddressView> addressView(NeighbourStore& store, const MemberLookup* members,
                                const neighbours::JudgementSettings& settings, int64_t exchangeId, int64_t now);

// What the sensors' minutes are judged with: the receiver's (its options
// and --own), or the defaults where it was given none.
const neighbours::JudgementSettings& judgementOf(const RequestContext& context);

// One member's side of the address views, for its page.
struct MemberNeighbours {
  // The addresses the export gives the member, each as the Addresses page
  // shows it, with its exchange LAN; by LAN, then address.
  std::vector<std::pair<int64_t, AddressRow>> addresses;
  // The frames of the MACs the export lists for the member, summed over
  // its exchange LANs, by hour.
  std::vector<NeighbourFrameHour> frames;
};

// The member's addresses now (over the last addressViewSeconds) and its
// frames in the hours [from, to), on exchange LAN `exchange` or on every
// LAN the export gives it addresses on. Needs the context's neighbour
// store.
Result<MemberNeighbours> memberNeighbours(const RequestContext& context, int64_t asn, std::optional<int64_t> exchange,
                                          int64_t from, int64_t to);

// The values of {{>address_table}}: a row per address, `none` when there
// are none, and with `perExchange` a column naming each row's LAN.
void addressTableValues(Data& values, const std::vector<std::pair<int64_t, const AddressRow*>>& rows, bool perExchange,
                        int64_t now);

// The gauges /metrics shows of every exchange LAN the sensors posted for in
// the last 24 hours: addresses answering the probes and not, flagged
// foreign or duplicate by the last hour's judgement, and dead addresses
// asked for. Empty when nothing was posted or the database fails.
std::string addressMetrics(const RequestContext& context);

void serveAddressesPage(const RequestContext& context, const HttpRequest& request, HttpResponse& response);
void serveAddressesJSON(const RequestContext& context, const HttpRequest& request, HttpResponse& response);
void serveDeadAddressesPage(const RequestContext& context, const HttpRequest& request, HttpResponse& response);
void serveDeadAddressesJSON(const RequestContext& context, const HttpRequest& request, HttpResponse& response);

}  // namespace ixsentry::receiver
