/*
 * Joins the member export's address plan with the stored claims, queries and probe states into one
 * view per exchange LAN, and serves it as HTML, JSON, plain text and metrics lines. addressView
 * does the joining, afresh on each call, so pages, metrics and a member's own figures rest on the
 * same rows and flags. Page and JSON requests first pass through requestedAddresses, which either
 * yields the view or has already written the error answer; a handler that gets nothing back must
 * return and leave the response alone.
 */
#include "receiver/web/address_pages.h"

#include <kainjow/mustache.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "common/log.h"
#include "decoder/mac_text.h"
#include "receiver/core/answers.h"
#include "receiver/core/text.h"
#include "receiver/store/batch_history.h"
#include "receiver/web/html_view.h"

namespace ixsentry::receiver {
namespace {

using nlohmann::json;

// Addresses in order: IPv4 before IPv6, each by its bytes.
bool addressBefore(const std::string& a, const std::string& b) {
  const std::optional<IPAddress> x = IPAddress::parse(a);
  const std::optional<IPAddress> y = IPAddress::parse(b);
  if (!x || !y) return a < b;
  if (x->isIPv4 != y->isIPv4) return x->isIPv4;
  return x->bytes < y->bytes;
}

std::string rfc3339At(int64_t at) { return rfc3339Text(at).value_or("?"); }

// Names who sent a query: the AS number when the directory knows the MAC on this exchange, else
// the MAC itself. Two routers of one member thus give the same text, which lets the caller list
// that member once.
std::string askerOf(const MemberLookup* members, int64_t exchange, const std::string& mac) {
  if (members != nullptr) {
    if (std::optional<MemberInfo> member = members->byMAC(exchange, mac)) return "AS" + std::to_string(member->asn);
  }
  return mac;
}

// The exchange LAN a request names with exchange= (none when it names
// none), and the view of it over the last addressViewSeconds, or the answer
// already given: 404 without a neighbour store, 400 for an exchange that is
// no number, 500 when the database fails.
struct AddressRequest {
  std::optional<int64_t> exchange;
  // Filled only when exchange is set; otherwise it stays a default, empty view.
  AddressView view;
};
std::optional<AddressRequest> requestedAddresses(const RequestContext& context, const HttpRequest& request,
                                                 HttpResponse& response) {
  if (context.neighbourStore == nullptr) {
    answer(response, 404, "not found");
    return std::nullopt;
  }
  AddressRequest asked;
  // Success without an exchange: the caller gets a request whose exchange is empty and decides for
  // itself, a page by showing the chooser, JSON by answering 400. An empty return value, by
  // contrast, means the response is already written.
  if (!request.hasParam("exchange")) return asked;
  asked.exchange = integerText(request.paramValue("exchange"));
  if (!asked.exchange || *asked.exchange <= 0) {
    answer(response, 400, "exchange is not a number");
    return std::nullopt;
  }
  // Held here for as long as the view is built, because addressView takes only a raw pointer to
  // the directory.
  const std::shared_ptr<const MemberLookup> members = context.memberDirectory();
  Result<AddressView> view =
      addressView(*context.neighbourStore, members.get(), judgementOf(context), *asked.exchange, context.now());
  if (!view) {
    logf("Could not read the addresses of exchange %v: %v", *asked.exchange, view.error().message);
    answer(response, 500, "the database could not be read");
    return std::nullopt;
  }
  asked.view = std::move(*view);
  return asked;
}

// The exchange LANs to choose from: those the sensors posted for in the
// last addressViewSeconds and those the export gives addresses on.
void chooserValues(const RequestContext& context, Data& values) {
  const int64_t now = context.now();
  Result<std::vector<int64_t>> posted =
      context.neighbourStore->neighbourExchanges(hourStart(now - addressViewSeconds), now + 1);
  // A failed read is logged and not answered with an error: the chooser can still offer the LANs
  // of the member export.
  if (!posted) logf("Could not read the exchange LANs of the sensors' minutes: %v", posted.error().message);
  const std::shared_ptr<const MemberLookup> members = context.memberDirectory();
  // A set, so a LAN known from both sources is offered once, and the list comes out in ascending
  // order.
  std::set<int64_t> lans;
  if (posted) lans.insert(posted->begin(), posted->end());
  if (members) {
    for (const int64_t lan : members->addressPlanLANs()) lans.insert(lan);
  }
  values["chooser"] = Data(true);
  Data& items = values["lans"] = listWithRoom(lans.size());
  for (const int64_t lan : lans) {
    Data& item = appendObject(items);
    item["lan"] = number(lan);
    item["exchange"] = exchangeValue(members.get(), lan);
  }
}

// A page of the address views: the chooser without exchange=, else the
// rows `fill` puts in for the exchange's view.
void serveAddressPage(const RequestContext& context, const HttpRequest& request, HttpResponse& response, Page page,
                      const std::string& heading, const std::function<void(const AddressView&, Data&)>& fill) {
  // The 404 for an absent neighbour store is given in here, before chooserValues uses that store
  // without a check of its own.
  std::optional<AddressRequest> asked = requestedAddresses(context, request, response);
  if (!asked) return;
  Data values;
  if (!asked->exchange) {
    chooserValues(context, values);
    return response.setContent(render(Page::Addresses, "Exchange LANs", values), "text/html; charset=utf-8");
  }
  values["chooser"] = Data(false);
  values["exchange"] = number(*asked->exchange);
  values["navExchange"] = number(*asked->exchange);
  fill(asked->view, values);
  response.setContent(render(page, heading + " on exchange " + std::to_string(*asked->exchange), values),
                      "text/html; charset=utf-8");
}

// The view a JSON request asks for; exchange= is needed there.
std::optional<AddressRequest> requestedJSON(const RequestContext& context, const HttpRequest& request,
                                            HttpResponse& response) {
  std::optional<AddressRequest> asked = requestedAddresses(context, request, response);
  if (asked && !asked->exchange) {
    answer(response, 400, "exchange is missing");
    return std::nullopt;
  }
  return asked;
}

}  // namespace

// Works in a fixed order: read the store, make rows from plan, claims and probes, mark the
// exchange's own addresses, then judge the last hour and attach its flags to rows that exist by
// then. Queries alone make no row; they only feed the judgement and the dead list. The first
// failed read ends the call with its error, so a view is never partly filled. Without a plan the
// view still has claimants and probe answers, but neither flags nor dead addresses.
Result<AddressView> addressView(NeighbourStore& store, const MemberLookup* members,
                                const neighbours::JudgementSettings& settings, int64_t exchangeId, int64_t now) {
  const int64_t from = now - addressViewSeconds;
  Result<std::vector<NeighbourClaimCount>> claims = store.neighbourClaims(exchangeId, hourStart(from), now + 1);
  if (!claims) return std::unexpected(claims.error());
  Result<std::vector<NeighbourQueryCount>> queries = store.neighbourQueries(exchangeId, hourStart(from), now + 1);
  if (!queries) return std::unexpected(queries.error());
  Result<std::vector<ProbeState>> probes = store.probeStates(exchangeId);
  if (!probes) return std::unexpected(probes.error());
  const std::shared_ptr<const neighbours::AddressPlan> plan = members ? members->addressPlan(exchangeId) : nullptr;

  std::map<std::string, AddressRow> rows;
  // Finds or creates the row of an address. The key is the address text, so plan, claims and
  // probes meet in one row only when they spell the address alike. The returned reference stays
  // valid while further rows are added, as std::map does not move its elements.
  const auto rowOf = [&rows](const std::string& address) -> AddressRow& {
    AddressRow& row = rows[address];
    row.address = address;
    return row;
  };
  std::set<std::string> own;
  for (const IPAddress& address : settings.ownAddresses) own.insert(address.text());
  if (plan) {
    for (const neighbours::AddressAssignment& entry : plan->assignments) {
      AddressRow& row = rowOf(entry.address.text());
      if (entry.exchangeOwn) {
        row.exchangeOwn = true;
        // An address of the exchange itself gets no member, even if the plan entry carries one.
        continue;
      }
      row.memberAsn = entry.memberAsn;
      row.memberName = entry.memberName;
    }
  }
  // The last hour's claims, judged as the minutes were.
  NeighbourDocument lastHour;
  lastHour.exchange = exchangeId;
  lastHour.minute = hourStart(now);
  std::map<std::pair<std::string, std::string>, AddressClaimant> claimants;
  for (const NeighbourClaimCount& claim : *claims) {
    // The read starts at the beginning of the hour that holds `from`, so it can return counts that
    // ended before the window. Those are dropped here; a count that began earlier but was last
    // seen inside the window is taken whole.
    if (claim.lastSeen < from) continue;
    // One claimant per address and MAC, however many counts the store returns for the pair: 5
    // frames last seen at 1000 and 7 last seen at 900 become 12 frames last seen at 1000.
    AddressClaimant& claimant = claimants[{claim.address, claim.mac}];
    claimant.mac = claim.mac;
    claimant.frames += claim.frames;
    claimant.lastSeen = std::max(claimant.lastSeen, claim.lastSeen);
    // From here on only claims seen within the last 3600 seconds count. Older ones remain listed
    // as claimants but can raise no flag, so a flag goes away about an hour after its cause was
    // last seen.
    if (claim.lastSeen < now - 3600) continue;
    std::optional<IPAddress> address = IPAddress::parse(claim.address);
    std::optional<MACAddress> mac = parseMACText(claim.mac);
    // Text that does not parse cannot be judged, but its claimant was already recorded above and
    // is still shown.
    if (!address || !mac) continue;
    lastHour.claims.push_back(NeighbourClaim{*address,
                                             *mac,
                                             claim.kind,
                                             static_cast<uint64_t>(claim.frames),
                                             CaptureTime{claim.firstSeen, 0, 0},
                                             CaptureTime{claim.lastSeen, 0, 0},
                                             {}});
  }
  // The members are looked up only now, once per address and MAC instead of once per count. As the
  // map is sorted by address and then MAC, the claimants of each row end up in MAC order. The
  // claimants are moved out, so the map must not be read after this loop.
  for (auto& [key, claimant] : claimants) {
    if (members != nullptr) {
      if (std::optional<MemberInfo> member = members->byMAC(exchangeId, claimant.mac)) claimant.memberAsn = member->asn;
    }
    rowOf(key.first).claimants.push_back(std::move(claimant));
  }
  for (const ProbeState& probe : *probes) {
    AddressRow& row = rowOf(probe.address);
    // `answering` has three states: true, false, and empty for an address without a probe state. A
    // probe state also creates a row for an address that is neither in the plan nor claimed.
    row.answering = probe.answering;
    row.answeringSince = probe.since;
  }
  for (const std::string& address : own) {
    // Looks up with find instead of rowOf, so that an own address nobody has planned, claimed or
    // probed does not gain an empty row. It has to run after all rows are made, or later ones
    // would miss the mark.
    if (auto found = rows.find(address); found != rows.end()) found->second.exchangeOwn = true;
  }

  AddressView view;
  if (plan) {
    for (const NeighbourQueryCount& query : *queries) {
      if (query.lastSeen < now - 3600) continue;
      std::optional<IPAddress> target = IPAddress::parse(query.target);
      std::optional<MACAddress> querier = parseMACText(query.querier);
      if (!target || !querier) continue;
      lastHour.queries.push_back(NeighbourQuery{*target, *querier, static_cast<uint64_t>(query.queries),
                                                CaptureTime{query.firstSeen, 0, 0}, CaptureTime{query.lastSeen, 0, 0}});
    }
    // The whole hour is judged as a single document, after both its claims and its queries have
    // been gathered.
    const NeighbourDocument judged[] = {lastHour};
    for (const neighbours::Finding& finding : neighbours::judgeNeighbours(*plan, judged, settings)) {
      // Storm findings are left out, so they never appear among the flags of an address.
      if (finding.label == neighbours::FindingLabel::ARPStorm || finding.label == neighbours::FindingLabel::NDStorm) {
        continue;
      }
      auto found = rows.find(finding.address.text());
      // A finding about an address without a row is dropped; flags never create rows.
      if (found == rows.end()) continue;
      std::vector<std::string>& flags = found->second.flags;
      const std::string label(neighbours::findingLabelText(finding.label));
      // Several findings with the same label, for instance from several MACs, leave one flag on
      // the address. Flags keep the order in which they were first found.
      if (std::find(flags.begin(), flags.end(), label) == flags.end()) flags.push_back(label);
    }
    // Addresses nobody holds that are asked for: inside the LAN, not
    // assigned, not the exchange's own.
    std::map<std::string, DeadAddressRow> dead;
    // A second pass over the same queries, this time for the full window and not just the last
    // hour, so an address can be listed as dead long after the latest query for it.
    for (const NeighbourQueryCount& query : *queries) {
      if (query.lastSeen < from) continue;
      std::optional<IPAddress> target = IPAddress::parse(query.target);
      if (!target || own.contains(query.target)) continue;
      const bool inside = std::any_of(plan->lanPrefixes.begin(), plan->lanPrefixes.end(),
                                      [&](const IPPrefix& prefix) { return prefix.contains(*target); });
      // Compares parsed addresses, so a different spelling does not matter. Entries marked as the
      // exchange's own count as assigned too, which keeps them off the dead list.
      const bool assigned =
          std::any_of(plan->assignments.begin(), plan->assignments.end(),
                      [&](const neighbours::AddressAssignment& entry) { return entry.address == *target; });
      if (!inside || assigned) continue;
      DeadAddressRow& row = dead[query.target];
      row.address = query.target;
      row.queries += query.queries;
      row.lastSeen = std::max(row.lastSeen, query.lastSeen);
      const std::string asker = askerOf(members, exchangeId, query.querier);
      if (std::find(row.askers.begin(), row.askers.end(), asker) == row.askers.end()) row.askers.push_back(asker);
    }
    for (auto& [address, row] : dead) {
      // The average over the whole window, not over the time in which queries were seen: in a
      // window of 86400 seconds, 240 queries make 10 per hour even if all came within one minute.
      row.queriesPerHour = static_cast<double>(row.queries) * 3600.0 / static_cast<double>(addressViewSeconds);
      view.dead.push_back(std::move(row));
    }
    // Most queried first. The sort is stable, so addresses with equal counts keep the text order
    // they had in the map.
    std::stable_sort(view.dead.begin(), view.dead.end(),
                     [](const DeadAddressRow& a, const DeadAddressRow& b) { return a.queries > b.queries; });
  }
  // Must come last: the rows are moved from, and the flags above are still attached through the
  // map. The sort below then replaces the map's text order with the numeric one.
  for (auto& [address, row] : rows) view.addresses.push_back(std::move(row));
  std::sort(view.addresses.begin(), view.addresses.end(),
            [](const AddressRow& a, const AddressRow& b) { return addressBefore(a.address, b.address); });
  return view;
}

// Gives one gauge sample per exchange and state, or an empty string when there is no store, no
// exchange or a failed read. One exchange that fails discards the samples of the others as well,
// so a scrape never sees a partial set. Each call builds the full view of every exchange, with
// three store reads apiece.
std::string addressMetrics(const RequestContext& context) {
  if (context.neighbourStore == nullptr) return "";
  const int64_t now = context.now();
  Result<std::vector<int64_t>> exchanges =
      context.neighbourStore->neighbourExchanges(hourStart(now - addressViewSeconds), now + 1);
  if (!exchanges || exchanges->empty()) return "";
  const std::shared_ptr<const MemberLookup> members = context.memberDirectory();
  std::string out =
      "# HELP ixsentry_receiver_neighbour_addresses Addresses of each exchange LAN over the last 24 hours by state: "
      "answering or not answering the sensor's probes, foreign or duplicate in the last hour, dead ones asked for.\n"
      "# TYPE ixsentry_receiver_neighbour_addresses gauge\n";
  for (const int64_t exchange : *exchanges) {
    Result<AddressView> view = addressView(*context.neighbourStore, members.get(), judgementOf(context), exchange, now);
    if (!view) return "";
    int64_t answering = 0, silent = 0, foreign = 0, duplicate = 0;
    for (const AddressRow& row : view->addresses) {
      // The inner choice picks which counter to raise; a row without a probe state raises neither.
      // So answering and not-answering together can be fewer than the addresses in the view.
      if (row.answering) ++(*row.answering ? answering : silent);
      const auto flagged = [&row](std::string_view label) {
        return std::find(row.flags.begin(), row.flags.end(), label) != row.flags.end();
      };
      // The labels are matched by their exact text, as findingLabelText wrote them into the flags.
      // Rewording them there without changing these lines would leave the counts at 0. An address
      // with both foreign labels counts once, but one that is foreign and duplicate counts in both
      // states, so the states do not add up to a total.
      if (flagged("Foreign ARP address") || flagged("Foreign ND address")) ++foreign;
      if (flagged("Duplicate address")) ++duplicate;
    }
    // The cast on the dead count is needed: all pairs in the braced list must have one type for
    // the loop to compile, and size() is not an int64_t.
    for (const auto& [state, count] :
         {std::pair{"answering", answering}, std::pair{"not-answering", silent}, std::pair{"foreign", foreign},
          std::pair{"duplicate", duplicate}, std::pair{"dead-queried", static_cast<int64_t>(view->dead.size())}}) {
      out += "ixsentry_receiver_neighbour_addresses{exchange=\"" + std::to_string(exchange) + "\",state=\"" + state +
             "\"} " + std::to_string(count) + "\n";
    }
  }
  return out;
}

// Returns a reference, either to the context's settings or to defaults that live as long as the
// program. A caller must not keep it longer than the context's settings live.
const neighbours::JudgementSettings& judgementOf(const RequestContext& context) {
  static const neighbours::JudgementSettings defaults;
  return context.neighbourSettings ? *context.neighbourSettings : defaults;
}

// Fills the address table for one exchange's page or, with perExchange, for rows of several LANs.
// The rows are only pointed to, so the views they come from must outlive the call. Each optional
// value goes out as a flag plus a value, such as has_member with asn, so that a missing AS number
// is told apart from a present one.
void addressTableValues(Data& values, const std::vector<std::pair<int64_t, const AddressRow*>>& rows, bool perExchange,
                        int64_t now) {
  values["perExchange"] = Data(perExchange);
  values["none"] = Data(rows.empty());
  Data& list = values["addresses"] = listWithRoom(rows.size());
  for (const auto& [lan, address] : rows) {
    Data& row = appendObject(list);
    row["lan"] = number(lan);
    row["address"] = Data(address->address);
    row["has_member"] = Data(address->memberAsn.has_value());
    row["asn"] = Data(address->memberAsn ? std::to_string(*address->memberAsn) : std::string());
    row["member"] = Data(address->memberName);
    row["own"] = Data(address->exchangeOwn);
    Data& macs = row["macs"] = listWithRoom(address->claimants.size());
    for (const AddressClaimant& claimant : address->claimants) {
      Data& mac = appendObject(macs);
      mac["mac"] = Data(claimant.mac);
      mac["has_asn"] = Data(claimant.memberAsn.has_value());
      mac["asn"] = Data(claimant.memberAsn ? std::to_string(*claimant.memberAsn) : std::string());
      mac["last_seen"] = timeValue(claimant.lastSeen, now);
    }
    row["probed"] = Data(address->answering.has_value());
    row["answering"] = Data(address->answering.value_or(false));
    row["since"] = timeValue(address->answeringSince, now);
    std::string flags;
    for (const std::string& label : address->flags) flags += (flags.empty() ? "" : ", ") + label;
    row["flags"] = Data(flags);
  }
}

// Collects the addresses assigned to one member, on one exchange or on all with an address plan,
// and the hourly frame counts of its planned MACs. Without a member directory the result is empty,
// not an error. The period from..to bounds only the frame counts; the addresses come from
// addressView and its own window.
Result<MemberNeighbours> memberNeighbours(const RequestContext& context, int64_t asn, std::optional<int64_t> exchange,
                                          int64_t from, int64_t to) {
  MemberNeighbours out;
  const std::shared_ptr<const MemberLookup> members = context.memberDirectory();
  if (!members) return out;
  const std::vector<int64_t> lans = exchange ? std::vector<int64_t>{*exchange} : members->addressPlanLANs();
  std::map<int64_t, NeighbourFrameHour> hours;
  for (const int64_t lan : lans) {
    const std::shared_ptr<const neighbours::AddressPlan> plan = members->addressPlan(lan);
    if (!plan) continue;
    std::vector<std::string> macs;
    bool holds = false;
    for (const neighbours::AddressAssignment& entry : plan->assignments) {
      if (entry.exchangeOwn || entry.memberAsn != asn) continue;
      holds = true;
      for (const MACAddress& mac : entry.macs) macs.push_back(macText(mac));
    }
    // A LAN where the member holds no address is passed over before the costly view is built.
    if (!holds) continue;
    Result<AddressView> view =
        addressView(*context.neighbourStore, members.get(), judgementOf(context), lan, context.now());
    if (!view) return std::unexpected(view.error());
    for (AddressRow& row : view->addresses) {
      // The exchangeOwn test is repeated because addressView also sets it from the settings, for
      // addresses the plan may give to a member.
      if (row.memberAsn == asn && !row.exchangeOwn) out.addresses.emplace_back(lan, std::move(row));
    }
    // The addresses of this LAN are already kept; with no MAC in the plan there are just no frames
    // to ask for.
    if (macs.empty()) continue;
    Result<std::vector<NeighbourFrameHour>> frames = context.neighbourStore->neighbourFrameHours(lan, macs, from, to);
    if (!frames) return std::unexpected(frames.error());
    for (const NeighbourFrameHour& frame : *frames) {
      // Hours are summed across LANs: 10 ARP frames on one exchange and 4 on another in the same
      // hour give one entry with 14. The map also returns the hours in ascending order.
      NeighbourFrameHour& sum = hours[frame.hour];
      sum.hour = frame.hour;
      sum.broadcast += frame.broadcast;
      sum.multicast += frame.multicast;
      sum.arp += frame.arp;
      sum.nd += frame.nd;
    }
  }
  for (const auto& [hour, sum] : hours) out.frames.push_back(sum);
  return out;
}

void serveAddressesPage(const RequestContext& context, const HttpRequest& request, HttpResponse& response) {
  serveAddressPage(context, request, response, Page::Addresses, "Addresses",
                   [&context](const AddressView& view, Data& values) {
                     std::vector<std::pair<int64_t, const AddressRow*>> rows;
                     rows.reserve(view.addresses.size());
                     // The LAN is given as 0 because the table is filled without perExchange here.
                     // The pointers lead into `view`, which outlives this call.
                     for (const AddressRow& row : view.addresses) rows.emplace_back(0, &row);
                     addressTableValues(values, rows, false, context.now());
                   });
}

void serveAddressesJSON(const RequestContext& context, const HttpRequest& request, HttpResponse& response) {
  std::optional<AddressRequest> asked = requestedJSON(context, request, response);
  if (!asked) return;
  // Starts as an array, so a LAN without addresses gives [] and not null.
  json out = json::array();
  for (const AddressRow& address : asked->view.addresses) {
    json macs = json::array();
    for (const AddressClaimant& claimant : address.claimants) {
      json entry;
      entry["mac"] = claimant.mac;
      entry["member_asn"] = claimant.memberAsn ? json(*claimant.memberAsn) : json(nullptr);
      entry["frames"] = claimant.frames;
      entry["last_seen"] = rfc3339At(claimant.lastSeen);
      macs.push_back(std::move(entry));
    }
    json entry;
    entry["address"] = address.address;
    entry["member_asn"] = address.memberAsn ? json(*address.memberAsn) : json(nullptr);
    entry["member_name"] = address.memberName;
    entry["exchange_own"] = address.exchangeOwn;
    entry["macs"] = std::move(macs);
    // null means there is no probe state, which is not the same as false, a probe left unanswered.
    // The time below is null in the same case.
    entry["answering"] = address.answering ? json(*address.answering) : json(nullptr);
    entry["answering_since"] = address.answering ? json(rfc3339At(address.answeringSince)) : json(nullptr);
    entry["flags"] = address.flags;
    out.push_back(std::move(entry));
  }
  json body;
  body["exchange"] = *asked->exchange;
  body["addresses"] = std::move(out);
  // The replace handler puts U+FFFD in place of bytes that are not valid UTF-8, for example in a
  // member name; by default dump would throw on them.
  response.setContent(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void serveDeadAddressesPage(const RequestContext& context, const HttpRequest& request, HttpResponse& response) {
  serveAddressPage(context, request, response, Page::DeadAddresses, "Dead addresses",
                   [&context](const AddressView& view, Data& values) {
                     values["none"] = Data(view.dead.empty());
                     Data& rows = values["dead"] = listWithRoom(view.dead.size());
                     for (const DeadAddressRow& dead : view.dead) {
                       Data& row = appendObject(rows);
                       row["address"] = Data(dead.address);
                       row["queries"] = number(dead.queries);
                       char rate[32];
                       // Rounded to one decimal for the page, so a rate of 0.04 shows as 0.0; the
                       // JSON answer carries the unrounded value.
                       std::snprintf(rate, sizeof rate, "%.1f", dead.queriesPerHour);
                       row["rate"] = Data(std::string(rate));
                       row["last_seen"] = timeValue(dead.lastSeen, context.now());
                       std::string askers;
                       for (const std::string& asker : dead.askers) askers += (askers.empty() ? "" : ", ") + asker;
                       row["askers"] = Data(askers);
                     }
                   });
}

void serveDeadAddressesJSON(const RequestContext& context, const HttpRequest& request, HttpResponse& response) {
  const std::string format = request.hasParam("format") ? request.paramValue("format") : "json";
  // Checked before the view is requested, so a wrong format costs no database read.
  if (format != "json" && format != "text") return answer(response, 400, "format is neither json nor text");
  std::optional<AddressRequest> asked = requestedJSON(context, request, response);
  if (!asked) return;
  if (format == "text") {
    std::string text;
    // One address per line, most queried first, with no header; an empty body means there are no
    // dead addresses.
    for (const DeadAddressRow& dead : asked->view.dead) text += dead.address + "\n";
    return response.setContent(text, "text/plain; charset=utf-8");
  }
  json out = json::array();
  for (const DeadAddressRow& dead : asked->view.dead) {
    json entry;
    entry["address"] = dead.address;
    entry["queries"] = dead.queries;
    entry["queries_per_hour"] = dead.queriesPerHour;
    entry["last_seen"] = rfc3339At(dead.lastSeen);
    entry["askers"] = dead.askers;
    out.push_back(std::move(entry));
  }
  json body;
  body["exchange"] = *asked->exchange;
  body["dead_addresses"] = std::move(out);
  response.setContent(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

}  // namespace ixsentry::receiver
