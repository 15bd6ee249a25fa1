// The JSON and pcap forms of what the store holds, as the API serves them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "receiver/core/member_lookup.h"
#include "receiver/store/history_reader.h"
#include "receiver/store/incident_actions.h"

namespace ixsentry::receiver {

// `members` (may be null) names the member behind each MAC; a MAC it does
// not know shows as member null, with its vendor prefix.
std::string offendersJSON(const std::vector<Offender>& offenders, int64_t from, int64_t to,
                          const MemberLookup* members);
std::string frameSummariesJSON(const std::vector<FrameSummary>& frames, const MemberLookup* members);
// One frame with its bytes (base64), interface addresses and decoded layers.
std::string frameJSON(const StoredFrame& frame, const MemberLookup* members);

std::string incidentsJSON(const std::vector<Incident>& incidents, const MemberLookup* members);
// One incident with its MACs, frames per day, events and the API links to
// its frames; `framesKeptFrom` says which of them have expired. With
// `silences` (those holding it now), its acknowledgement, notes and
// silences too.
std::string incidentJSON(const IncidentDetail& detail, const MemberLookup* members, int64_t framesKeptFrom,
                         const std::vector<Silence>* silences = nullptr);
std::string historyJSON(const std::vector<HistoryPoint>& points, int64_t from, int64_t to, int64_t step);

// A pcap file of the frames in the form the daemon posts unknown samples:
// microsecond timestamps, Ethernet. Known-bad frames carry their capture
// time; unknown samples carry their exchange LAN id in the microseconds, as
// they arrived.
std::vector<uint8_t> framesPcap(const std::vector<StoredFrame>& frames);

}  // namespace ixsentry::receiver
