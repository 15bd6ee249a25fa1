#include "receiver/web/address_pages.h"

#include <kainjow/mustache.hpp>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "common/log.h"
#include "decoder/mac_text.h"
#include "receiver/core/answers.h"
#include "receiver/core/text.h"
#include "receiver/store/batch_history.h"
#include "receiver/web/html_view.h"
#include "receiver/web/page_rendering.h"
#include "receiver/web/web_files.h"

namespace ixsentry::receiver {
namespace {

using Data = kainjow::mustache::data;
using nlohmann::json;

Data flag(bool value) { return value ? Data(Data::type::bool_true) : Data(Data::type::bool_false); }

// The page's template in the shared layout.
std::string renderPage(std::string_view content, Data& values) { return renderInLayout(content, values); }

// Addresses in order: IPv4 before IPv6, each by its bytes.
bool addressBefore(const std::string& a, const std::string& b) {
  const std::optional<IPAddress> x = IPAddress::parse(a);
  const std::optional<IPAddress> y = IPAddress::parse(b);
  if (!x || !y) return a < b;
  if (x->isIPv4 != y->isIPv4) return x->isIPv4;
  return x->bytes < y->bytes;
}

std::string rfc3339At(int64_t at) { return rfc3339Text(at).value_or("?"); }

std::string askerOf(const MemberLookup* members, int64_t exchange, const std::string& mac) {
  if (members != nullptr) {
    if (std::optional<MemberInfo> member = members->byMAC(exchange, mac)) return "AS" + std::to_string(member->asn);
  }
  return mac;
}

// The exchange a request names; the error is the 400 answer's text.
Result<int64_t> exchangeOf(const HttpRequest& request) {
  if (!request.hasParam("exchange")) return fail("exchange is missing");
  std::optional<int64_t> exchange = integerText(request.paramValue("exchange"));
  if (!exchange || *exchange <= 0) return fail("exchange is not a number");
  return *exchange;
}

// The view a request asks for, or the answer already given.
std::optional<AddressView> requestedView(const RequestContext& context, const HttpRequest& request,
                                         HttpResponse& response, int64_t& exchange) {
  if (context.neighbourStore == nullptr) {
    answer(response, 404, "not found");
    return std::nullopt;
  }
  Result<int64_t> named = exchangeOf(request);
  if (!named) {
    answer(response, 400, named.error().message);
    return std::nullopt;
  }
  exchange = *named;
  static const neighbours::JudgementSettings defaults;
  const std::shared_ptr<const MemberLookup> members = context.memberDirectory();
  Result<AddressView> view =
      addressView(*context.neighbourStore, members.get(),
                  context.neighbourSettings ? *context.neighbourSettings : defaults, exchange, context.now());
  if (!view) {
    logf("Could not read the addresses of exchange %v: %v", exchange, view.error().message);
    answer(response, 500, "the database could not be read");
    return std::nullopt;
  }
  return std::move(*view);
}

}  // namespace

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
    if (claim.lastSeen < from) continue;
    AddressClaimant& claimant = claimants[{claim.address, claim.mac}];
    claimant.mac = claim.mac;
    claimant.frames += claim.frames;
    claimant.lastSeen = std::max(claimant.lastSeen, claim.lastSeen);
    if (claim.lastSeen < now - 3600) continue;
    std::optional<IPAddress> address = IPAddress::parse(claim.address);
    std::optional<MACAddress> mac = parseMACText(claim.mac);
    if (!address || !mac) continue;
    lastHour.claims.push_back(NeighbourClaim{*address,
                                             *mac,
                                             claim.kind,
                                             static_cast<uint64_t>(claim.frames),
                                             CaptureTime{claim.firstSeen, 0, 0},
                                             CaptureTime{claim.lastSeen, 0, 0},
                                             {}});
  }
  for (auto& [key, claimant] : claimants) {
    if (members != nullptr) {
      if (std::optional<MemberInfo> member = members->byMAC(exchangeId, claimant.mac)) claimant.memberAsn = member->asn;
    }
    rowOf(key.first).claimants.push_back(std::move(claimant));
  }
  for (const ProbeState& probe : *probes) {
    AddressRow& row = rowOf(probe.address);
    row.answering = probe.answering;
    row.answeringSince = probe.since;
  }
  for (const std::string& address : own) {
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
    const NeighbourDocument judged[] = {lastHour};
    for (const neighbours::Finding& finding : neighbours::judgeNeighbours(*plan, judged, settings)) {
      if (finding.label == neighbours::FindingLabel::ARPStorm || finding.label == neighbours::FindingLabel::NDStorm) {
        continue;
      }
      auto found = rows.find(finding.address.text());
      if (found == rows.end()) continue;
      std::vector<std::string>& flags = found->second.flags;
      const std::string label(neighbours::findingLabelText(finding.label));
      if (std::find(flags.begin(), flags.end(), label) == flags.end()) flags.push_back(label);
    }
    // Addresses nobody holds that are asked for: inside the LAN, not
    // assigned, not the exchange's own.
    std::map<std::string, DeadAddressRow> dead;
    for (const NeighbourQueryCount& query : *queries) {
      if (query.lastSeen < from) continue;
      std::optional<IPAddress> target = IPAddress::parse(query.target);
      if (!target || own.contains(query.target)) continue;
      const bool inside = std::any_of(plan->lanPrefixes.begin(), plan->lanPrefixes.end(),
                                      [&](const IPPrefix& prefix) { return prefix.contains(*target); });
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
      row.queriesPerHour = static_cast<double>(row.queries) * 3600.0 / static_cast<double>(addressViewSeconds);
      view.dead.push_back(std::move(row));
    }
    std::stable_sort(view.dead.begin(), view.dead.end(),
                     [](const DeadAddressRow& a, const DeadAddressRow& b) { return a.queries > b.queries; });
  }
  for (auto& [address, row] : rows) view.addresses.push_back(std::move(row));
  std::sort(view.addresses.begin(), view.addresses.end(),
            [](const AddressRow& a, const AddressRow& b) { return addressBefore(a.address, b.address); });
  return view;
}

std::string addressMetrics(const RequestContext& context) {
  if (context.neighbourStore == nullptr) return "";
  const int64_t now = context.now();
  Result<std::vector<int64_t>> exchanges =
      context.neighbourStore->neighbourExchanges(hourStart(now - addressViewSeconds), now + 1);
  if (!exchanges || exchanges->empty()) return "";
  static const neighbours::JudgementSettings defaults;
  const std::shared_ptr<const MemberLookup> members = context.memberDirectory();
  std::string out =
      "# HELP ixsentry_receiver_neighbour_addresses Addresses of each exchange LAN over the last 24 hours by state: "
      "answering or not answering the sensor's probes, foreign or duplicate in the last hour, dead ones asked for.\n"
      "# TYPE ixsentry_receiver_neighbour_addresses gauge\n";
  for (const int64_t exchange : *exchanges) {
    Result<AddressView> view =
        addressView(*context.neighbourStore, members.get(),
                    context.neighbourSettings ? *context.neighbourSettings : defaults, exchange, now);
    if (!view) return "";
    int64_t answering = 0, silent = 0, foreign = 0, duplicate = 0;
    for (const AddressRow& row : view->addresses) {
      if (row.answering) ++(*row.answering ? answering : silent);
      const auto flagged = [&row](std::string_view label) {
        return std::find(row.flags.begin(), row.flags.end(), label) != row.flags.end();
      };
      if (flagged("Foreign ARP address") || flagged("Foreign ND address")) ++foreign;
      if (flagged("Duplicate address")) ++duplicate;
    }
    for (const auto& [state, count] :
         {std::pair{"answering", answering}, std::pair{"not-answering", silent}, std::pair{"foreign", foreign},
          std::pair{"duplicate", duplicate}, std::pair{"dead-queried", static_cast<int64_t>(view->dead.size())}}) {
      out += "ixsentry_receiver_neighbour_addresses{exchange=\"" + std::to_string(exchange) + "\",state=\"" + state +
             "\"} " + std::to_string(count) + "\n";
    }
  }
  return out;
}

void serveAddressesPage(const RequestContext& context, const HttpRequest& request, HttpResponse& response) {
  int64_t exchange = 0;
  std::optional<AddressView> view = requestedView(context, request, response, exchange);
  if (!view) return;
  Data values;
  values.set("title", "Addresses on exchange " + std::to_string(exchange));
  values.set("exchange", std::to_string(exchange));
  Data rows(Data::type::list);
  for (const AddressRow& address : view->addresses) {
    Data row;
    row.set("address", address.address);
    row.set("has_member", flag(address.memberAsn.has_value()));
    row.set("asn", address.memberAsn ? std::to_string(*address.memberAsn) : std::string());
    row.set("member", address.memberName);
    row.set("own", flag(address.exchangeOwn));
    Data macs(Data::type::list);
    for (const AddressClaimant& claimant : address.claimants) {
      Data mac;
      mac.set("mac", claimant.mac);
      mac.set("has_asn", flag(claimant.memberAsn.has_value()));
      mac.set("asn", claimant.memberAsn ? std::to_string(*claimant.memberAsn) : std::string());
      mac.set("last_seen", timeValue(claimant.lastSeen, context.now()));
      macs.push_back(mac);
    }
    row.set("macs", macs);
    row.set("probed", flag(address.answering.has_value()));
    row.set("answering", flag(address.answering.value_or(false)));
    row.set("since", timeValue(address.answeringSince, context.now()));
    std::string flags;
    for (const std::string& label : address.flags) flags += (flags.empty() ? "" : ", ") + label;
    row.set("flags", flags);
    rows.push_back(row);
  }
  values.set("addresses", rows);
  values.set("none", flag(view->addresses.empty()));
  response.setContent(renderPage(web_files::addressesTemplate, values), "text/html; charset=utf-8");
}

void serveAddressesJSON(const RequestContext& context, const HttpRequest& request, HttpResponse& response) {
  int64_t exchange = 0;
  std::optional<AddressView> view = requestedView(context, request, response, exchange);
  if (!view) return;
  json out = json::array();
  for (const AddressRow& address : view->addresses) {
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
    entry["answering"] = address.answering ? json(*address.answering) : json(nullptr);
    entry["answering_since"] = address.answering ? json(rfc3339At(address.answeringSince)) : json(nullptr);
    entry["flags"] = address.flags;
    out.push_back(std::move(entry));
  }
  json body;
  body["exchange"] = exchange;
  body["addresses"] = std::move(out);
  response.setContent(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void serveDeadAddressesPage(const RequestContext& context, const HttpRequest& request, HttpResponse& response) {
  int64_t exchange = 0;
  std::optional<AddressView> view = requestedView(context, request, response, exchange);
  if (!view) return;
  Data values;
  values.set("title", "Dead addresses on exchange " + std::to_string(exchange));
  values.set("exchange", std::to_string(exchange));
  Data rows(Data::type::list);
  for (const DeadAddressRow& dead : view->dead) {
    Data row;
    row.set("address", dead.address);
    row.set("queries", std::to_string(dead.queries));
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.1f", dead.queriesPerHour);
    row.set("rate", std::string(rate));
    row.set("last_seen", timeValue(dead.lastSeen, context.now()));
    std::string askers;
    for (const std::string& asker : dead.askers) askers += (askers.empty() ? "" : ", ") + asker;
    row.set("askers", askers);
    rows.push_back(row);
  }
  values.set("dead", rows);
  values.set("none", flag(view->dead.empty()));
  response.setContent(renderPage(web_files::deadAddressesTemplate, values), "text/html; charset=utf-8");
}

void serveDeadAddressesJSON(const RequestContext& context, const HttpRequest& request, HttpResponse& response) {
  const std::string format = request.hasParam("format") ? request.paramValue("format") : "json";
  if (format != "json" && format != "text") return answer(response, 400, "format is neither json nor text");
  int64_t exchange = 0;
  std::optional<AddressView> view = requestedView(context, request, response, exchange);
  if (!view) return;
  if (format == "text") {
    std::string text;
    for (const DeadAddressRow& dead : view->dead) text += dead.address + "\n";
    return response.setContent(text, "text/plain; charset=utf-8");
  }
  json out = json::array();
  for (const DeadAddressRow& dead : view->dead) {
    json entry;
    entry["address"] = dead.address;
    entry["queries"] = dead.queries;
    entry["queries_per_hour"] = dead.queriesPerHour;
    entry["last_seen"] = rfc3339At(dead.lastSeen);
    entry["askers"] = dead.askers;
    out.push_back(std::move(entry));
  }
  json body;
  body["exchange"] = exchange;
  body["dead_addresses"] = std::move(out);
  response.setContent(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

}  // namespace ixsentry::receiver
