// What every page builder shares: the page templates, parsed once per server
// thread and rendered with every value escaped, and the template values that
// recur from page to page (times, numbers, members, exchange LANs).
#pragma once

#include <kainjow/mustache.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "receiver/core/member_lookup.h"
#include "receiver/core/text.h"
#include "receiver/web/html_view.h"

namespace ixsentry::receiver {

using Data = kainjow::mustache::data;

enum class Page {
  Overview,
  Member,
  MAC,
  Frame,
  Message,
  Incidents,
  Incident,
  SignIn,
  Silences,
  Addresses,
  DeadAddresses
};
inline constexpr size_t pageCount = 11;

// The page in the layout, titled `title`.
std::string render(Page page, const std::string& title, Data& values);

Data number(int64_t value);

// A time for {{#...}}{{>time}}{{/...}}: the time as RFC 3339 and its age at
// `now` ("3 h ago"), which every page shows beside the times it lists.
Data timeValue(int64_t at, int64_t now, uint32_t nanoseconds = 0);
// The same for a time that may be missing: false for none.
Data timeValue(const std::optional<int64_t>& at, int64_t now);

// A page whose own template is `content` (not one of Page's), in the layout
// with every partial in place, rendered like the others.
std::string renderInLayout(std::string_view content, Data& values);

// Template lists are filled in place. The template data offers only copying
// appends and read access to a list's items, and it copies rather than moves
// items when a list grows; with thousands of rows on a page, copying would
// make building the data cost more than rendering it. So a list is made with
// room for all its items, and each item is appended empty and filled where it
// stands.
Data listWithRoom(size_t count);
Data& appendObject(Data& list);

// The query that keeps a page's time window and exchange in a link.
std::string windowQuery(const Window& window);
// The member the export gives the MAC, for {{#member}}; false for none.
Data memberValue(const MemberLookup* members, int64_t exchange, const std::string& mac);
// An exchange LAN for {{>exchange_cell}}: its id, and its name when the
// member export gives one.
Data exchangeValue(const MemberLookup* members, int64_t exchangeId);

// The operator's part of a page ({{>operator_bar}}): whether changes are
// possible, who is signed in, and the way back after signing in.
struct OperatorPageState;
void operatorValues(Data& values, const OperatorPageState& state);
// One silence as the pages list it.
struct Silence;
Data silenceValues(const Silence& silence, int64_t now);

}  // namespace ixsentry::receiver
