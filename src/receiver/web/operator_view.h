// The operators' pages and the parts of other pages they act on: the sign-in
// page, the silences, and on the incident page its acknowledgement, notes,
// silences and the forms that change them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "receiver/core/member_lookup.h"
#include "receiver/store/incident_actions.h"

namespace ixsentry::receiver {

// Who reads the page: whether anything can be changed at all (--users),
// the operator signed in, and the page's own address to come back to after
// signing in.
struct OperatorPageState {
  bool changesAllowed = false;
  std::optional<std::string> user;
  std::string here = "/";
};

// The sign-in page; `refused` says why the last try failed, `next` is where
// a sign-in leads.
std::string signInPage(const OperatorPageState& state, const std::string& refused, const std::string& next);

// What the silences page's form shows: the matchers and times asked for,
// and why the last try was refused.
struct SilenceForm {
  std::string exchange, asn, mac, label, start, end, reason;
  std::string refused;
};
std::string silencesPage(const std::vector<Silence>& silences, const OperatorPageState& state, const SilenceForm& form,
                         int64_t now);

// "exchange 3, AS64500, label OSPF": what a silence matches.
std::string silenceMatches(const Silence& silence);

}  // namespace ixsentry::receiver
