/*
 * Builds the HTML of the incident list and of a single incident by filling a tree of Data values
 * and passing it to render with the page's template. incidentValues writes the fields both pages
 * share, into a list row in one case and into the top level of the page in the other. The rest of
 * incidentPage adds what only the single page has: contacts, notifications, evidence links,
 * events, operators' parts and the chart. Data(false) marks a value that is absent. Nothing is
 * read from the database here; callers pass in whatever is shown, the current time included.
 */
#include "receiver/web/incident_view.h"

#include "receiver/store/batch_history.h"
#include "receiver/web/history_chart.h"
#include "receiver/web/html_view.h"
#include "receiver/web/page_rendering.h"

namespace ixsentry::receiver {

namespace {

// The member an incident is about, as the export named it then.
Data incidentMember(const Incident& incident) {
  // With no member the value is false rather than an empty object. A member whose export gave no
  // name is shown by number: 64500 becomes "AS64500".
  if (!incident.memberAsn) return Data(false);
  Data member;
  member["asn"] = number(*incident.memberAsn);
  member["name"] = Data(incident.memberName.empty() ? "AS" + std::to_string(*incident.memberAsn) : incident.memberName);
  return member;
}

// `values` is a row of the list or the whole incident page. In the second case incidentPage goes
// on adding to the same object, so a key used here must not be used there for something else.
void incidentValues(Data& values, const Incident& incident, const MemberLookup* members, int64_t now) {
  values["id"] = number(incident.id);
  values["state"] = Data(incidentStateName(incident.state));
  values["exchange"] = exchangeValue(members, incident.exchangeId);
  values["member"] = incidentMember(incident);
  values["subject"] = Data(incident.subject);
  values["label"] = Data(incident.label);
  values["opened"] = timeValue(incident.opened, now);
  values["lastSeen"] = timeValue(incident.lastSeen, now);
  values["resolved"] = timeValue(incident.resolved, now);
  // The marks of a listing: who acknowledged it, whether a silence holds it.
  values["acknowledgedBy"] = incident.acknowledgedBy ? Data(*incident.acknowledgedBy) : Data(false);
  values["silenced"] = Data(incident.silenced);
  values["reopenCount"] = number(incident.reopenCount);
  values["frames"] = number(incident.frames);
}

// Who a notification went to, as the page shows it: the addresses, or a
// webhook's host (its URL may hold a secret and is not kept).
std::string notificationRecipient(const OutboxEntry& row) {
  // Everything from the last '#' on is cut off: "host#abc" is shown as "webhook host". Without a
  // '#', rfind gives npos and substr keeps the whole text.
  if (row.channel == notification::webhook) return "webhook " + row.recipient.substr(0, row.recipient.rfind('#'));
  std::string text = row.recipient;
  // The search resumes two places on, past the comma and the blank just put in; starting at the
  // comma again would find it forever. "a,b,c" becomes "a, b,c" with the comma at 1, the next
  // search starts at 3 and finds the one at 4, giving "a, b, c".
  for (size_t comma = text.find(','); comma != std::string::npos; comma = text.find(',', comma + 2)) {
    text.replace(comma, 1, ", ");
  }
  return text;
}

// A notification's state as the page shows it: the text, the time in it
// (with its age) if any, and the text after that time.
struct NotificationState {
  std::string text;
  std::optional<int64_t> at;
  std::string after;
};

// The finished states are dealt with first and return at once; whatever is left is taken as still
// waiting. The sentence is cut in three around its time, so that the time can go through timeValue
// and get its age like the others on the page.
NotificationState notificationState(const OutboxEntry& row) {
  if (row.state == notification::sent) return {"sent", row.sentAt.value_or(0), ""};
  if (row.state == notification::noContact) return {"no contact", std::nullopt, ""};
  if (row.state == notification::failed) {
    return {"failed after " + std::to_string(row.attempts) + " attempts: " + row.lastError, std::nullopt, ""};
  }
  NotificationState state{row.held ? "held back by the hourly mail limit, to go in a digest" : "pending", std::nullopt,
                          ""};
  // A waiting notification that has already been tried also says when it is tried next. With two
  // attempts behind it the parts read "pending; 2 failed attempts, next", the time, and ", last
  // error: " with the error's text.
  if (row.attempts > 0) {
    state.text += "; " + std::to_string(row.attempts) + " failed attempts, next";
    state.at = row.nextAttemptAt;
    state.after = ", last error: " + row.lastError;
  }
  return state;
}

Data notificationRows(const std::vector<OutboxEntry>& notifications, int64_t now) {
  Data rows = listWithRoom(notifications.size());
  for (const OutboxEntry& row : notifications) {
    Data& item = appendObject(rows);
    item["created"] = timeValue(row.createdAt, now);
    item["audience"] = Data(row.audience == notification::noc ? "NOC" : "member");
    item["channel"] = Data(row.channel);
    // An empty recipient is caught before notificationRecipient, which would make a bare "webhook
    // " or an empty cell of it.
    item["recipient"] = Data(row.recipient.empty() ? std::string("no contact") : notificationRecipient(row));
    item["event"] = Data(row.event);
    NotificationState state = notificationState(row);
    item["state"] = Data(state.text);
    item["stateAt"] = timeValue(state.at, now);
    item["stateAfter"] = Data(state.after);
    // The raw state goes along beside the worded one, since the wording varies with attempts and
    // errors and can't serve as a fixed key.
    item["stateClass"] = Data(row.state);
  }
  return rows;
}

}  // namespace

// Gives the parameters without a leading '?', in a fixed order, and an empty string when nothing
// is filtered. Exchange 3 and member 64500 give "exchange=3&asn=64500".
std::string incidentFilterQuery(const IncidentFilter& filter) {
  std::string query;
  const auto add = [&query](const char* name, const std::string& value) {
    // Appended piece by piece: GCC 12 reports a false -Wrestrict overlap in
    // the equivalent chain of string concatenations at -O3.
    if (!query.empty()) query += '&';
    query += name;
    query += '=';
    query += urlEncode(value);
  };
  if (filter.exchangeId) add("exchange", std::to_string(*filter.exchangeId));
  if (filter.asn) add("asn", std::to_string(*filter.asn));
  if (filter.sourceMAC) add("mac", *filter.sourceMAC);
  if (filter.label) add("label", *filter.label);
  if (filter.state) add("state", incidentStateName(*filter.state));
  return query;
}

// The filter is put back into the page's values next to the rows, so that the form shows what was
// asked for and `query` can carry it into links.
std::string incidentsPage(const std::vector<Incident>& incidents, const IncidentFilter& filter,
                          const MemberLookup* members, int64_t now) {
  Data values;
  values["exchange"] = Data(filter.exchangeId ? std::to_string(*filter.exchangeId) : std::string());
  values["asn"] = Data(filter.asn ? std::to_string(*filter.asn) : std::string());
  values["mac"] = Data(filter.sourceMAC.value_or(""));
  values["label"] = Data(filter.label.value_or(""));
  // Comparing an empty optional with a state gives false, so without a state filter both flags are
  // off.
  values["stateOpen"] = Data(filter.state == IncidentState::Open);
  values["stateResolved"] = Data(filter.state == IncidentState::Resolved);
  values["query"] = Data(incidentFilterQuery(filter));
  values["anyIncidents"] = Data(!incidents.empty());
  // `rows` refers to the list inside `values`, so rows appended through it land in the page
  // itself.
  Data& rows = values["incidents"] = listWithRoom(incidents.size());
  for (const Incident& incident : incidents) incidentValues(appendObject(rows), incident, members, now);
  return render(Page::Incidents, "Incidents", values);
}

std::string incidentPage(const IncidentDetail& detail, const MemberLookup* members, int64_t framesKeptFrom,
                         int64_t pcapLimit, const std::vector<OutboxEntry>& notifications,
                         const std::string& evidenceToken, const OperatorPageState& operators,
                         const std::vector<Silence>& silences, int64_t now) {
  // The evidence token splits this page in two forms. With one, the pcap links name the incident
  // and the token; without one, they spell out the selection of frames.
  const Incident& incident = detail.incident;
  Data values;
  incidentValues(values, incident, members, now);
  // Whom the member's notices go to now; a member without an address is
  // one the exchange must reach some other way.
  if (incident.memberAsn) {
    // Two kinds of absence are kept apart: a member with no known address, or no directory to look
    // in, reads "no contact", while an incident without a member gets false.
    std::string contacts;
    if (members) {
      for (const std::string& address : members->contacts(*incident.memberAsn)) {
        contacts += (contacts.empty() ? "" : ", ") + address;
      }
    }
    values["contacts"] = Data(contacts.empty() ? std::string("no contact") : contacts);
  } else {
    values["contacts"] = Data(false);
  }
  values["notifications"] = notificationRows(notifications, now);
  values["anyNotifications"] = Data(!notifications.empty());
  values["limit"] = number(pcapLimit);
  const bool byToken = !evidenceToken.empty();
  values["byToken"] = Data(byToken);
  // Built in either case but put into links only when there is a token.
  const std::string incidentQuery = "incident=" + std::to_string(incident.id) + "&token=" + urlEncode(evidenceToken);
  values["allPcapQuery"] = Data(byToken ? incidentQuery : std::string());
  // The evidence: the frames of the incident's label from each of its MACs,
  // from its first frame to its last.
  const Window window{incident.opened, incident.lastSeen + 1, incident.exchangeId};
  // The window above ends one second after the last frame, so an incident opened and last seen at
  // 100 spans 100 to 101 and not a window of no length.
  Data& macs = values["macs"] = listWithRoom(detail.sourceMACs.size());
  for (const std::string& mac : detail.sourceMACs) {
    Data& item = appendObject(macs);
    item["mac"] = Data(mac);
    item["query"] = Data("mac=" + urlEncode(mac) + "&" + windowQuery(window));
    // By token the incident's number and the MAC are enough to name the frames. Otherwise the link
    // carries kind, MAC, label and window itself.
    item["pcapQuery"] = Data(byToken ? incidentQuery + "&mac=" + urlEncode(mac)
                                     : "kind=known-bad&mac=" + urlEncode(mac) + "&label=" + urlEncode(incident.label) +
                                           "&" + windowQuery(window));
  }
  // Three cases, shown with frames kept from 1000: last seen at 900, all have expired; opened at
  // 900 and last seen at 1100, only the later ones are left; opened at 1000 or after, no note is
  // needed. Both comparisons are strict, as a frame received exactly at the limit is kept.
  if (incident.lastSeen < framesKeptFrom) {
    values["expiredNote"] = Data("The frames of this incident have expired; its counts are kept.");
  } else if (incident.opened < framesKeptFrom) {
    values["expiredNote"] =
        Data("Frames before " + timeText(framesKeptFrom) + " have expired; the links give those still kept.");
  } else {
    values["expiredNote"] = Data(false);
  }
  Data& events = values["events"] = listWithRoom(detail.events.size());
  for (const IncidentEvent& event : detail.events) {
    Data& item = appendObject(events);
    item["at"] = timeValue(event.at, now);
    item["event"] = Data(event.event);
    // Author and text are optional for an event; empty ones become false, so the template can tell
    // them from a value.
    item["author"] = event.author.empty() ? Data(false) : Data(event.author);
    item["text"] = event.text.empty() ? Data(false) : Data(event.text);
  }
  operatorValues(values, operators);
  if (detail.acknowledged) {
    Data acknowledged;
    acknowledged["author"] = Data(detail.acknowledged->author);
    acknowledged["at"] = timeValue(detail.acknowledged->at, now);
    values["acknowledged"] = std::move(acknowledged);
  } else {
    values["acknowledged"] = Data(false);
  }
  Data& holding = values["silences"] = listWithRoom(silences.size());
  for (const Silence& silence : silences) appendObject(holding) = Data(silenceValues(silence, now));
  // The silences page's form, filled in with this incident's exchange,
  // member (or MAC) and label.
  values["silenceQuery"] = Data(
      "exchange=" + std::to_string(incident.exchangeId) +
      (incident.memberAsn ? "&asn=" + std::to_string(*incident.memberAsn) : "&mac=" + urlEncode(incident.subject)) +
      "&label=" + urlEncode(incident.label));
  std::vector<ChartBar> bars;
  for (const IncidentDay& day : detail.days)
    bars.push_back({day.day, day.frames, std::to_string(day.frames) + " frames"});
  // The chart runs from the day the incident opened to the day it was resolved or, while it is
  // open, last seen. Opened on day 10, resolved on day 14 and with frames on days 10 to 12, it
  // still covers 10 to 14.
  const int64_t firstDay = dayStart(incident.opened);
  const int64_t lastDay = dayStart(incident.resolved.value_or(incident.lastSeen));
  // Bars outside those days widen the range. The first and last bar stand for the earliest and
  // latest, which relies on detail.days being in ascending order; the empty checks are needed
  // because front() and back() of an empty vector are undefined.
  values["chart"] = barChart(bars, std::min(firstDay, bars.empty() ? firstDay : bars.front().start),
                             std::max(lastDay, bars.empty() ? lastDay : bars.back().start), 86400,
                             "Frames per day of incident " + std::to_string(incident.id));
  // The title names the member if the incident has one with a name, and otherwise falls back to
  // the subject.
  return render(Page::Incident,
                "Incident " + std::to_string(incident.id) + ": " + incident.label + " from " +
                    (incident.memberAsn && !incident.memberName.empty() ? incident.memberName : incident.subject),
                values);
}

}  // namespace ixsentry::receiver
