/*
 * Writes a neighbour document as JSON and reads it back, checking each field it asks for. The
 * writer appends text straight to one string in a fixed member order. The reader parses the whole
 * body into a tree first and looks members up by name, so their order does not matter and members
 * it does not ask for are passed over. Its helpers return either a value or an error naming the
 * field's path, and the first error ends the reading, so a caller gets a complete document or
 * none. Both directions share claimKindText and neighbourSensorName, which keeps the fixed texts
 * the same on both sides.
 */
#include "wire/neighbour_document.h"

#include <nlohmann/json.hpp>

#include <cstdint>

#include "decoder/mac_text.h"
#include "wire/base64.h"
#include "wire/json_string.h"
#include "wire/rfc3339_time.h"

namespace ixsentry {
namespace {

using nlohmann::json;

// Enforced by the reader only; the writer puts out as many examples as the claim holds. The
// refusal message spells the number out, so change both together.
constexpr size_t maximumExamples = 3;

// A time that cannot be written (outside years 0 to 9999) is written as
// null, which the reader refuses: capture times never are.
void appendTime(std::string& out, const CaptureTime& when) {
  if (!appendRFC3339Time(out, when)) out += "null";
}

// Grows the string first and lets writeMACText fill the new room in place. The pointer must be
// taken after resize, which may move the buffer.
void appendMAC(std::string& out, const MACAddress& mac) {
  out += '"';
  const size_t at = out.size();
  out.resize(at + macTextLength);
  writeMACText(mac, out.data() + at);
  out += '"';
}

// The text goes in unescaped, so this relies on address.text() holding nothing that JSON would
// escape.
void appendAddress(std::string& out, const IPAddress& address) {
  out += '"';
  out += address.text();
  out += '"';
}

// Brings its own leading comma, so it can only follow another member of the same object, never
// open one. The name is written unescaped.
void appendCount(std::string& out, const char* name, uint64_t count) {
  out += ",\"";
  out += name;
  out += "\":";
  out += std::to_string(count);
}

// The reader's steps: each looks up one field of an object and fails with
// the field's path when it is absent or of the wrong shape.
class FieldReader {
 public:
  FieldReader(const json& object, std::string path) : object_(object), path_(std::move(path)) {}

  // Paths grow as readers nest: the root has an empty path, so a field there is just "minute",
  // while one further down reads "claims[2].examples[0].data".
  std::string name(const char* field) const { return path_.empty() ? field : path_ + "." + field; }

  // The pointer leads into the parsed tree and is good only as long as that tree lives. A member
  // holding null counts as present here; the type checks of the callers turn it away.
  Result<const json*> get(const char* field) const {
    const auto found = object_.find(field);
    if (found == object_.end()) return fail(name(field) + " is missing");
    return &*found;
  }

  Result<std::string> text(const char* field) const {
    Result<const json*> value = get(field);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string()) return fail(name(field) + " is not a string");
    return (*value)->get<std::string>();
  }

  // The parser stores whole numbers from 0 up as unsigned, so -1 and 1.0 both fail the first test.
  // The upper bound keeps each accepted count within a signed 64-bit integer.
  Result<uint64_t> count(const char* field) const {
    Result<const json*> value = get(field);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_number_unsigned() || (*value)->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return fail(name(field) + " is not a count");
    }
    return (*value)->get<uint64_t>();
  }

  Result<MACAddress> mac(const char* field) const { return macOf(get(field), name(field)); }
  Result<IPAddress> address(const char* field) const { return addressOf(get(field), name(field)); }

  Result<CaptureTime> time(const char* field) const {
    Result<std::string> value = text(field);
    if (!value) return std::unexpected(value.error());
    Result<CaptureTime> parsed = parseRFC3339(*value);
    if (!parsed) return fail(name(field) + " is not an RFC 3339 time");
    return parsed;
  }

  Result<const json*> list(const char* field) const {
    Result<const json*> value = get(field);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_array()) return fail(name(field) + " is not a list");
    return value;
  }

  // Takes the lookup's Result rather than a bare pointer, so the error of a missing field passes
  // through unchanged. List elements, which have no field name, come in by address with a path
  // built by the caller.
  static Result<MACAddress> macOf(Result<const json*> value, const std::string& name) {
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string()) return fail(name + " is not a MAC address");
    // Only the form the writer writes (lower case, colons).
    const std::string& text = (*value)->get_ref<const std::string&>();
    const std::optional<MACAddress> mac = isMACText(text) ? parseMACText(text) : std::nullopt;
    if (!mac) return fail(name + " is not a MAC address");
    return *mac;
  }

  static Result<IPAddress> addressOf(Result<const json*> value, const std::string& name) {
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string()) return fail(name + " is not an address");
    const std::optional<IPAddress> address = IPAddress::parse((*value)->get_ref<const std::string&>());
    if (!address) return fail(name + " is not an address");
    return *address;
  }

 private:
  // A reference, not a copy: the object must outlive this reader. The readers made below all point
  // into the tree that readNeighbourDocument holds.
  const json& object_;
  std::string path_;
};

std::string itemPath(const char* list, size_t index) { return std::string(list) + "[" + std::to_string(index) + "]"; }

// Runs `read` on every element of the list `field`, each an object.
template <typename Read>
Result<void> eachObject(const FieldReader& parent, const char* field, Read read) {
  // An empty list succeeds without a call to `read`; otherwise the first element that fails ends
  // the walk and its error is returned.
  Result<const json*> items = parent.list(field);
  if (!items) return std::unexpected(items.error());
  for (size_t i = 0; i < (*items)->size(); ++i) {
    const json& item = (**items)[i];
    const std::string path = itemPath(parent.name(field).c_str(), i);
    if (!item.is_object()) return fail(path + " is not an object");
    if (Result<void> done = read(FieldReader(item, path), i); !done) return done;
  }
  return {};
}

// Evaluates the expression once, then either moves the value into target or returns the error from
// the enclosing function. Inside a lambda that leaves only the lambda, which is why those declare
// Result<void> as their return type and their callers test the outcome again. The do/while makes
// the macro a single statement.
#define IXSENTRY_TRY(target, expression)                 \
  do {                                                   \
    auto value_ = (expression);                          \
    if (!value_) return std::unexpected(value_.error()); \
    target = std::move(*value_);                         \
  } while (false)

// Searches by way of claimKindText, so each text is spelled in one place. A new kind must also
// join this list, or the reader will refuse what the writer puts out for it.
std::optional<ClaimKind> claimKindFromText(std::string_view text) {
  for (ClaimKind kind : {ClaimKind::ArpRequestSender, ClaimKind::ArpReply, ClaimKind::GratuitousArp,
                         ClaimKind::NeighbourAdvertisement, ClaimKind::NeighbourSolicitationSource}) {
    if (claimKindText(kind) == text) return kind;
  }
  return std::nullopt;
}

}  // namespace

std::string_view claimKindText(ClaimKind kind) {
  switch (kind) {
    case ClaimKind::ArpRequestSender: return "arp-request";
    case ClaimKind::ArpReply: return "arp-reply";
    case ClaimKind::GratuitousArp: return "gratuitous-arp";
    case ClaimKind::NeighbourAdvertisement: return "na";
    case ClaimKind::NeighbourSolicitationSource: return "ns-source";
  }
  // Reached only by a value that is none of the enumerators. With no default in the switch, a
  // compiler can warn about a kind left out above.
  return "arp-reply";
}

// Copies field by field and leaves claims, queries, frames and probes as a new document has them;
// the sensor's own addresses are kept although they are a list too. A field added to the head must
// be added here, or it is lost.
NeighbourDocument withoutLists(const NeighbourDocument& document) {
  NeighbourDocument head;
  head.version = document.version;
  head.exchange = document.exchange;
  head.interfaceName = document.interfaceName;
  head.ownMAC = document.ownMAC;
  head.ownAddresses = document.ownAddresses;
  head.minute = document.minute;
  head.dropped = document.dropped;
  return head;
}

std::string writeNeighbourDocument(const NeighbourDocument& d) {
  std::string out = "{\"tool\":\"";
  out += neighbourSensorName;
  out += "\",\"version\":";
  appendJSONString(out, d.version);
  out += ",\"exchange\":" + std::to_string(d.exchange);
  out += ",\"interface\":";
  appendJSONString(out, d.interfaceName);
  out += ",\"own\":{\"mac\":";
  appendMAC(out, d.ownMAC);
  out += ",\"addresses\":[";
  // The comma goes before each element but the first, so an empty list comes out as []. The other
  // lists follow the same pattern.
  for (size_t i = 0; i < d.ownAddresses.size(); ++i) {
    if (i > 0) out += ',';
    appendAddress(out, d.ownAddresses[i]);
  }
  out += "]},\"minute\":";
  // Zero nanoseconds and a zero UTC offset are what the reader demands of the minute.
  appendTime(out, CaptureTime{d.minute, 0, 0});
  out += ",\"claims\":[";
  for (size_t i = 0; i < d.claims.size(); ++i) {
    const NeighbourClaim& claim = d.claims[i];
    if (i > 0) out += ',';
    out += "{\"address\":";
    appendAddress(out, claim.address);
    out += ",\"mac\":";
    appendMAC(out, claim.mac);
    out += ",\"kind\":\"";
    out += claimKindText(claim.kind);
    out += '"';
    appendCount(out, "count", claim.count);
    out += ",\"first\":";
    appendTime(out, claim.first);
    out += ",\"last\":";
    appendTime(out, claim.last);
    out += ",\"examples\":[";
    for (size_t e = 0; e < claim.examples.size(); ++e) {
      if (e > 0) out += ',';
      out += "{\"time\":";
      appendTime(out, claim.examples[e].time);
      out += ",\"data\":\"";
      const std::string& data = claim.examples[e].data;
      // The example's string holds raw bytes, which need not be text, so they travel as base64.
      // The span views them where they lie in the document.
      appendBase64(out, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
      out += "\"}";
    }
    out += "]}";
  }
  out += "],\"queries\":[";
  for (size_t i = 0; i < d.queries.size(); ++i) {
    const NeighbourQuery& query = d.queries[i];
    if (i > 0) out += ',';
    out += "{\"target\":";
    appendAddress(out, query.target);
    out += ",\"querier\":";
    appendMAC(out, query.querier);
    appendCount(out, "count", query.count);
    out += ",\"first\":";
    appendTime(out, query.first);
    out += ",\"last\":";
    appendTime(out, query.last);
    out += '}';
  }
  out += "],\"frames\":[";
  for (size_t i = 0; i < d.frames.size(); ++i) {
    const NeighbourFrameCounts& frames = d.frames[i];
    if (i > 0) out += ',';
    out += "{\"mac\":";
    appendMAC(out, frames.mac);
    appendCount(out, "broadcast", frames.broadcast);
    appendCount(out, "multicast", frames.multicast);
    appendCount(out, "arp", frames.arp);
    appendCount(out, "nd", frames.nd);
    out += '}';
  }
  out += "],\"probes\":[";
  for (size_t i = 0; i < d.probes.size(); ++i) {
    const NeighbourProbe& probe = d.probes[i];
    if (i > 0) out += ',';
    out += "{\"address\":";
    appendAddress(out, probe.address);
    out += ",\"asked\":";
    appendTime(out, probe.asked);
    out += ",\"answered_by\":[";
    for (size_t m = 0; m < probe.answeredBy.size(); ++m) {
      if (m > 0) out += ',';
      appendMAC(out, probe.answeredBy[m]);
    }
    out += "]}";
  }
  // Closes only the probes list; the outer object stays open for "dropped", whose comma
  // appendCount supplies.
  out += ']';
  appendCount(out, "dropped", d.dropped);
  out += "}\n";
  return out;
}

Result<NeighbourDocument> readNeighbourDocument(std::string_view body) {
  // With exceptions off, a syntax error yields a discarded value instead of a throw. root must
  // stay alive to the end of the function, as the readers and json pointers below refer into it.
  const json root = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded() || !root.is_object()) return fail("not a JSON object");
  const FieldReader top(root, "");
  NeighbourDocument d;
  std::string tool;
  IXSENTRY_TRY(tool, top.text("tool"));
  // Tested before the other fields, so a document from another tool is refused for that reason and
  // not for some field it lacks.
  if (tool != neighbourSensorName) return fail(std::string("tool is not ") + neighbourSensorName);
  IXSENTRY_TRY(d.version, top.text("version"));
  const json* exchange = nullptr;
  IXSENTRY_TRY(exchange, top.get("exchange"));
  // Both signed and unsigned numbers pass the integer test. An unsigned one above INT64_MAX turns
  // negative on conversion, as 9223372036854775808 becomes the lowest int64_t, and is refused by
  // the same comparison as -1. Zero is accepted.
  if (!exchange->is_number_integer() || exchange->get<int64_t>() < 0) return fail("exchange is not an exchange LAN id");
  d.exchange = exchange->get<int64_t>();
  IXSENTRY_TRY(d.interfaceName, top.text("interface"));
  const json* own = nullptr;
  IXSENTRY_TRY(own, top.get("own"));
  if (!own->is_object()) return fail("own is not an object");
  const FieldReader ownReader(*own, "own");
  IXSENTRY_TRY(d.ownMAC, ownReader.mac("mac"));
  const json* ownAddresses = nullptr;
  IXSENTRY_TRY(ownAddresses, ownReader.list("addresses"));
  for (size_t i = 0; i < ownAddresses->size(); ++i) {
    IPAddress address;
    IXSENTRY_TRY(address, FieldReader::addressOf(&(*ownAddresses)[i], itemPath("own.addresses", i)));
    d.ownAddresses.push_back(address);
  }
  CaptureTime minute;
  IXSENTRY_TRY(minute, top.time("minute"));
  // Unix time has no leap seconds, so whole minutes are multiples of 60: 120 passes, while 90
  // leaves 30 and is refused. A time with another offset is refused even when it names the same
  // instant.
  if (minute.nanoseconds != 0 || minute.utcOffsetSeconds != 0 || minute.unixSeconds % 60 != 0) {
    return fail("minute is not the start of a minute in UTC");
  }
  d.minute = minute.unixSeconds;

  Result<void> claims = eachObject(top, "claims", [&](const FieldReader& in, size_t) -> Result<void> {
    // The entry is added first and filled through the reference, which stays valid because nothing
    // else is added to d.claims until this lambda returns. If a field fails, the half-filled entry
    // goes away with d.
    NeighbourClaim& claim = d.claims.emplace_back();
    IXSENTRY_TRY(claim.address, in.address("address"));
    IXSENTRY_TRY(claim.mac, in.mac("mac"));
    std::string kind;
    IXSENTRY_TRY(kind, in.text("kind"));
    const std::optional<ClaimKind> known = claimKindFromText(kind);
    if (!known) return fail(in.name("kind") + " is not a claim kind");
    claim.kind = *known;
    IXSENTRY_TRY(claim.count, in.count("count"));
    IXSENTRY_TRY(claim.first, in.time("first"));
    IXSENTRY_TRY(claim.last, in.time("last"));
    return eachObject(in, "examples", [&](const FieldReader& example, size_t index) -> Result<void> {
      // The index counts from 0, so 0 to 2 pass and a fourth example refuses the whole document
      // rather than being dropped. The test comes before the entry is added.
      if (index >= maximumExamples) return fail(in.name("examples") + " holds more than 3 examples");
      NeighbourExample& kept = claim.examples.emplace_back();
      IXSENTRY_TRY(kept.time, example.time("time"));
      std::string data;
      IXSENTRY_TRY(data, example.text("data"));
      Result<std::vector<uint8_t>> bytes = decodeBase64(data);
      if (!bytes) return fail(example.name("data") + " is not base64");
      kept.data.assign(bytes->begin(), bytes->end());
      return {};
    });
  });
  // A return inside the lambda ends only that element's reading; this line is what ends the whole
  // document's. The three sections below need the same test.
  if (!claims) return std::unexpected(claims.error());

  Result<void> queries = eachObject(top, "queries", [&](const FieldReader& in, size_t) -> Result<void> {
    NeighbourQuery& query = d.queries.emplace_back();
    IXSENTRY_TRY(query.target, in.address("target"));
    IXSENTRY_TRY(query.querier, in.mac("querier"));
    IXSENTRY_TRY(query.count, in.count("count"));
    IXSENTRY_TRY(query.first, in.time("first"));
    IXSENTRY_TRY(query.last, in.time("last"));
    return {};
  });
  if (!queries) return std::unexpected(queries.error());

  Result<void> frames = eachObject(top, "frames", [&](const FieldReader& in, size_t) -> Result<void> {
    NeighbourFrameCounts& counts = d.frames.emplace_back();
    IXSENTRY_TRY(counts.mac, in.mac("mac"));
    IXSENTRY_TRY(counts.broadcast, in.count("broadcast"));
    IXSENTRY_TRY(counts.multicast, in.count("multicast"));
    IXSENTRY_TRY(counts.arp, in.count("arp"));
    IXSENTRY_TRY(counts.nd, in.count("nd"));
    return {};
  });
  if (!frames) return std::unexpected(frames.error());

  Result<void> probes = eachObject(top, "probes", [&](const FieldReader& in, size_t) -> Result<void> {
    NeighbourProbe& probe = d.probes.emplace_back();
    IXSENTRY_TRY(probe.address, in.address("address"));
    IXSENTRY_TRY(probe.asked, in.time("asked"));
    const json* answered = nullptr;
    IXSENTRY_TRY(answered, in.list("answered_by"));
    // The elements are plain strings, so eachObject, which demands objects, does not fit. An error
    // here names a path such as "probes[0].answered_by[1]"; an empty list leaves answeredBy empty.
    for (size_t i = 0; i < answered->size(); ++i) {
      MACAddress mac{};
      IXSENTRY_TRY(mac, FieldReader::macOf(&(*answered)[i], in.name("answered_by") + "[" + std::to_string(i) + "]"));
      probe.answeredBy.push_back(mac);
    }
    return {};
  });
  if (!probes) return std::unexpected(probes.error());

  IXSENTRY_TRY(d.dropped, top.count("dropped"));
  return d;
}

}  // namespace ixsentry
