/*
 * Turns outbox rows into the text that people and webhooks receive. Both NotificationWriter::mail
 * and webhookJSON have factsOf read the row's incident from the store and then build on the same
 * headline: a mail adds a subject and one section for each row, the webhook packs the fields into
 * JSON beside a one-line summary. Nothing is kept between calls, so a retried row is composed
 * afresh and may read differently from the first attempt. When the incident itself cannot be read,
 * the caller gets a failure and no text.
 */
#include "receiver/notify/notification_text.h"

#include <nlohmann/json.hpp>

#include "decoder/frame_decoder.h"
#include "receiver/core/frame_description.h"
#include "receiver/core/mail_address.h"
#include "receiver/core/text.h"
#include "receiver/store/incident_actions.h"

namespace ixsentry::receiver {

namespace {

// The incident with what the mail shows of it.
struct IncidentFacts {
  IncidentDetail detail;
  std::string exchange;  // as pages name it
  std::string who;       // "Example Networks (AS64500)" or the MAC
  std::string sample;    // the decoded sample frame, lines indented
};

// Names from outside (the export's, a daemon's labels) on one line, so that
// none of them can start a line of the body that looks like something else.
std::string oneLine(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xc3 would otherwise be
    // negative, count as below 0x20 and be blanked, which would spoil names with accents.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return line;
}

// An incident without a member number is named by its subject as it stands. With a number but no
// name, "AS64500" stands alone, so the text has no empty name before a bracket.
std::string whoText(const Incident& incident) {
  if (!incident.memberAsn) return incident.subject;
  const std::string as = "AS" + std::to_string(*incident.memberAsn);
  return incident.memberName.empty() ? as : oneLine(incident.memberName) + " (" + as + ")";
}

// One frame of the incident decoded: its layers one per line, and what the
// rule table makes of it.
std::string sampleText(HistoryReader& store, const IncidentDetail& detail) {
  const Incident& incident = detail.incident;
  FrameSelection selection = incidentFrames(incident, 1);
  // Tries the MACs in order and stops at the first that still has a frame. An error from the store
  // counts like no frame at all: the sample is an extra, and the notification goes out without it.
  for (const std::string& mac : detail.sourceMACs) {
    selection.sourceMAC = mac;
    Result<std::vector<StoredFrame>> frames = store.frameContents(selection);
    if (!frames || frames->empty()) continue;
    const StoredFrame& frame = frames->front();
    const FrameDescription description = describeFrame(frame.frame);
    std::string text = "captured " + timeText(frame.summary.captured.unixSeconds, frame.summary.captured.nanoseconds) +
                       ", " + std::to_string(frame.frame.size()) + " bytes\n";
    for (const LayerDescription& layer : description.layers) {
      text += "  " + std::string(layerKindName(layer.kind)) + " " + layerDetails(layer) + "\n";
    }
    if (description.undecodedLayer) text += "  then " + *description.undecodedLayer + "\n";
    text += "  " + description.ruleVerdict + "\n";
    return text;
  }
  return "none kept (frames are kept for a limited time)\n";
}

Result<IncidentFacts> factsOf(const NotificationWriter& writer, int64_t incidentId) {
  Result<std::optional<IncidentDetail>> found = writer.store.incident(incidentId);
  if (!found) return std::unexpected(found.error());
  if (!*found) return fail("incident " + std::to_string(incidentId) + " no longer exists");
  IncidentFacts facts;
  facts.detail = std::move(**found);
  // The shared pointer holds on to this directory while exchangeText uses it, even if the source
  // moves on to another meanwhile. Without a member source the lookup gets a null pointer.
  std::shared_ptr<const MemberLookup> directory = writer.members ? writer.members->currentMembers() : nullptr;
  facts.exchange = oneLine(exchangeText(directory.get(), facts.detail.incident.exchangeId));
  // The label is put on one line in the copy that the later steps read, so headline, subject and
  // section can use it directly.
  facts.detail.incident.label = oneLine(facts.detail.incident.label);
  facts.who = whoText(facts.detail.incident);
  facts.sample = sampleText(writer.store, facts.detail);
  return facts;
}

// The operator's remark a row tells of (an acknowledgement or note), if it
// is still there.
const IncidentEvent* remarkOf(const OutboxEntry& row, const IncidentFacts& facts) {
  // Searches from the end of the list, so of two remarks of the same kind and time the one listed
  // last is taken. The pointer returned points into `facts` and is valid no longer than it.
  const std::vector<IncidentEvent>& events = facts.detail.events;
  for (auto event = events.rbegin(); event != events.rend(); ++event) {
    if (event->event == row.event && event->at == row.eventAt && !event->author.empty()) return &*event;
  }
  return nullptr;
}

// Acknowledgements and notes come first, as they name the remark's author; if the remark is gone,
// the line says "an operator" and a note ends after its colon. An event not named here falls
// through to "goes on", so a new kind of event needs a line of its own both here and in subjectOf.
std::string headline(const OutboxEntry& row, const IncidentFacts& facts) {
  const Incident& incident = facts.detail.incident;
  if (row.event == remark::acknowledged || row.event == remark::note) {
    const IncidentEvent* remark = remarkOf(row, facts);
    const std::string by = remark ? oneLine(remark->author) : std::string("an operator");
    if (row.event == remark::acknowledged) {
      return "Incident " + std::to_string(incident.id) + " acknowledged by " + by + ": " + incident.label + " from " +
             facts.who + " on " + facts.exchange + ".";
    }
    return "Note by " + by + " on incident " + std::to_string(incident.id) + ": " +
           (remark ? oneLine(remark->text) : std::string());
  }
  const std::string what = incident.label + " from " + facts.who + " on " + facts.exchange;
  if (row.event == "opened") return "New incident " + std::to_string(incident.id) + ": " + what + ".";
  if (row.event == "reopened") return "Incident " + std::to_string(incident.id) + " is back: " + what + ".";
  if (row.event == "resolved") {
    return "Incident " + std::to_string(incident.id) + " resolved: no " + incident.label + " from " + facts.who +
           " since " + timeText(incident.lastSeen) + ".";
  }
  return "Incident " + std::to_string(incident.id) + " goes on: " + what + ".";
}

// A name from outside as a subject shows it: cut short past 80 characters
// (between characters), as a subject is a line for people to scan; the
// body has it whole.
std::string shortened(const std::string& name) {
  constexpr size_t longest = 80;
  if (name.size() <= longest) return name;
  // The limit is in bytes: at most 77 are kept and "..." makes 80. If byte 77 is the second of a
  // two-byte UTF-8 character, the cut moves back to 76 and drops that character whole, which gives
  // 79 bytes in all.
  size_t cut = longest - 3;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xc0) == 0x80) --cut;
  return name.substr(0, cut) + "...";
}

// Shortens the name alone and adds the number afterwards, so the cut cannot take off the AS number
// that tells members apart.
std::string shortWho(const Incident& incident) {
  if (!incident.memberAsn || incident.memberName.empty()) return whoText(incident);
  return shortened(oneLine(incident.memberName)) + " (AS" + std::to_string(*incident.memberAsn) + ")";
}

std::string subjectOf(const OutboxEntry& row, const IncidentFacts& facts) {
  const Incident& incident = facts.detail.incident;
  const std::string what = shortened(facts.exchange) + ": " + shortened(incident.label) + " from " + shortWho(incident);
  if (row.event == "opened") return "[ixsentry] " + what + " (new incident)";
  if (row.event == "reopened") return "[ixsentry] " + what + " (incident reopened)";
  if (row.event == "resolved") return "[ixsentry] " + what + " (resolved)";
  return "[ixsentry] " + what + " (still seen)";
}

std::string field(const std::string& name, const std::string& value) {
  std::string line = name + ":";
  // Lines the values up after 15 characters: "Seen:" has 5 and gets 10 spaces. A name that fills
  // the 15 with its colon still gets one space before the value.
  line.resize(std::max<size_t>(line.size() + 1, 15), ' ');
  return line + value + "\n";
}

// The part of a mail about one row.
std::string section(const NotificationWriter& writer, const OutboxEntry& row, const IncidentFacts& facts, int64_t now) {
  const Incident& incident = facts.detail.incident;
  std::string text = headline(row, facts) + "\n\n";
  if (row.audience == notification::member) {
    text +=
        "The exchange's monitoring saw your router send frames that must not appear on the peering LAN. They "
        "reach every member's router and may disturb them.\n\n";
  }
  text += field("Exchange", facts.exchange);
  text += field("Member", incident.memberAsn ? facts.who : "not in the member export");
  std::string macs;
  for (const std::string& mac : facts.detail.sourceMACs) macs += (macs.empty() ? "" : ", ") + mac;
  text += field("MAC", macs.empty() ? incident.subject : macs);
  text += field("Seen", incident.label);
  // The sample spans lines of its own.
  text += "Sample frame:  " + facts.sample;
  text += field("Since",
                timeText(incident.opened) +
                    (incident.reopenCount > 0 ? " (reopened " + std::to_string(incident.reopenCount) + " times)" : ""));
  text += field("Last seen", timeText(incident.lastSeen));
  text += field("Frames", std::to_string(incident.frames));
  // A resolved incident without a recorded time of resolving shows when it was last seen instead.
  text += field("State", incident.state == IncidentState::Open
                             ? std::string("open")
                             : "resolved at " + timeText(incident.resolved.value_or(incident.lastSeen)));
  text += "\nWhat to change: " + writer.fixes->fixFor(incident.label) + "\n";
  text += "\nEvidence (frames and a pcap): " + writer.evidenceLink(incident.id, now) + "\n";
  return text;
}

}  // namespace

EvidenceLink plainEvidenceLink(const std::string& publicURL) {
  // The returned function holds its own copy of the base, so it may outlive `publicURL`. It
  // ignores the time it is given, as these links carry no expiry. A base ending in several slashes
  // loses them all.
  std::string base = publicURL;
  while (base.ends_with('/')) base.pop_back();
  return [base](int64_t incidentId, int64_t) { return base + "/incident?id=" + std::to_string(incidentId); };
}

std::vector<std::string> mailRecipients(const std::string& recipient) {
  // Pieces are taken as they stand between the commas, spaces included, and those isMailAddress
  // refuses are left out without an error. The result may thus be empty, which mail() turns into a
  // failure.
  std::vector<std::string> addresses;
  size_t from = 0;
  while (from < recipient.size()) {
    size_t comma = recipient.find(',', from);
    if (comma == std::string::npos) comma = recipient.size();
    const std::string address = recipient.substr(from, comma - from);
    if (isMailAddress(address)) addresses.push_back(address);
    from = comma + 1;
  }
  return addresses;
}

Result<MailMessage> NotificationWriter::mail(const std::vector<OutboxEntry>& rows, int64_t now) const {
  if (rows.empty()) return fail("nothing to send");
  MailMessage message;
  // The first row stands for all: recipients and audience are read from it alone, so the caller
  // must pass rows that are alike in both.
  message.recipients = mailRecipients(rows.front().recipient);
  if (message.recipients.empty()) return fail("no usable recipient address");
  // Filled in the order of `rows`, which the digest loop relies on to pair the two by index. One
  // incident that cannot be read fails the whole mail.
  std::vector<IncidentFacts> facts;
  for (const OutboxEntry& row : rows) {
    Result<IncidentFacts> found = factsOf(*this, row.incidentId);
    if (!found) return std::unexpected(found.error());
    facts.push_back(std::move(*found));
  }
  // A single row that was held takes the digest form too, so that its reader learns why it comes
  // late.
  if (rows.size() == 1 && !rows.front().held) {
    message.subject = subjectOf(rows.front(), facts.front());
    message.body = section(*this, rows.front(), facts.front(), now);
  } else {
    const bool member = rows.front().audience == notification::member;
    message.subject = "[ixsentry] " + std::to_string(rows.size()) + " incident notifications" +
                      (member ? " for " + shortWho(facts.front().detail.incident) : std::string());
    message.body = "An hourly limit on mails held these notifications back; here they are together.\n";
    for (size_t i = 0; i < rows.size(); ++i) {
      message.body += "\n---- " + std::to_string(i + 1) + " of " + std::to_string(rows.size()) + " (" +
                      timeText(rows[i].createdAt) + ") ----\n\n";
      message.body += section(*this, rows[i], facts[i], now);
    }
  }
  message.body += "\n-- \nixsentry-receiver\n";
  return message;
}

Result<std::string> NotificationWriter::webhookJSON(const OutboxEntry& row, int64_t now) const {
  Result<IncidentFacts> found = factsOf(*this, row.incidentId);
  if (!found) return std::unexpected(found.error());
  const Incident& incident = found->detail.incident;
  using nlohmann::json;
  json event;
  event["incident"] = incident.id;
  event["event"] = row.event;
  event["at"] = timeText(row.eventAt);
  event["exchange"] = {{"id", incident.exchangeId}, {"name", found->exchange}};
  // A default-made json is null, so a missing member or resolve time stays in the object as null
  // and the key is still there for whoever reads the post.
  event["member"] = incident.memberAsn ? json{{"asn", *incident.memberAsn}, {"name", incident.memberName}} : json();
  event["subject"] = incident.subject;
  event["label"] = incident.label;
  event["macs"] = found->detail.sourceMACs;
  event["state"] = incidentStateName(incident.state);
  event["opened"] = timeText(incident.opened);
  event["lastSeen"] = timeText(incident.lastSeen);
  event["resolved"] = incident.resolved ? json(timeText(*incident.resolved)) : json();
  event["frames"] = incident.frames;
  event["fix"] = fixes->fixFor(incident.label);
  event["link"] = evidenceLink(incident.id, now);
  if (row.event == remark::acknowledged || row.event == remark::note) {
    const IncidentEvent* remark = remarkOf(row, *found);
    event["by"] = remark ? json(remark->author) : json();
    if (row.event == remark::note) event["note"] = remark ? json(remark->text) : json();
  }
  json body;
  // Reads the link back from `event`, so this has to come before the move below empties it.
  body["text"] =
      headline(row, *found) + " " + std::to_string(incident.frames) + " frames. " + event["link"].get<std::string>();
  body["event"] = std::move(event);
  // Names from the export may hold stray bytes; they are replaced rather
  // than failing the post.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace ixsentry::receiver
