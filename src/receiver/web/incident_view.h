// The incident pages: the list (open ones first, then resolved ones, with
// the filters it was asked for) and one incident with its frames per day as
// a chart, its events and links to its evidence.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "receiver/core/member_lookup.h"
#include "receiver/store/history_reader.h"
#include "receiver/store/notification_outbox.h"
#include "receiver/web/operator_view.h"

namespace ixsentry::receiver {

std::string incidentsPage(const std::vector<Incident>& incidents, const IncidentFilter& filter,
                          const MemberLookup* members, int64_t now);

// `framesKeptFrom`: frames received before it have expired, which the
// evidence links say. `notifications`: what was sent about it to whom, and
// what waits or failed. `evidenceToken`: the evidence token the page was
// opened with, or empty. With one the pcap links carry it and the page links
// to nothing else, as the token opens nothing else. `operators`: who reads
// it, for the forms that acknowledge, note and silence; `silences`: those
// holding the incident now (at `now`).
std::string incidentPage(const IncidentDetail& detail, const MemberLookup* members, int64_t framesKeptFrom,
                         int64_t pcapLimit, const std::vector<OutboxEntry>& notifications = {},
                         const std::string& evidenceToken = {}, const OperatorPageState& operators = {},
                         const std::vector<Silence>& silences = {}, int64_t now = 0);

// The query of a listing with this filter, for links.
std::string incidentFilterQuery(const IncidentFilter& filter);

}  // namespace ixsentry::receiver
