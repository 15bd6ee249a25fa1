/*
 * Turns a quarantine run's values into a one-line JSON report, and a received report into a short
 * summary. Writing appends keys, punctuation and values to one string from front to back, so
 * commas and brackets are placed by hand. Reading parses the whole body into a tree, checks each
 * wanted field before converting it, and returns at the first one that does not fit. The two
 * halves share no key constants, so a renamed key must change in both.
 */
#include "wire/quarantine_run_document.h"

#include <nlohmann/json.hpp>

#include <cstdint>

#include "wire/base64.h"
#include "wire/json_string.h"
#include "wire/rfc3339_time.h"

namespace ixsentry {
namespace {

using nlohmann::json;

// Writes null both for an absent time and for one the RFC 3339 writer refuses. That writer appends
// only after its checks have passed, so a refusal leaves nothing half written in front of the
// null.
void appendTime(std::string& out, const std::optional<CaptureTime>& when) {
  if (!when || !appendRFC3339Time(out, *when)) out += "null";
}

void appendStringList(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    appendJSONString(out, list[i]);
  }
  out += ']';
}

// Returns nullptr for an absent key, but a pointer to the value for a key holding JSON null; the
// reader relies on this difference for asn, start and end. The pointer aims into the parsed tree
// and must not outlive it.
const json* field(const json& object, const char* name) {
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

bool isText(const json* value) { return value != nullptr && value->is_string(); }

}  // namespace

std::string writeQuarantineRunDocument(const QuarantineRunDocument& d) {
  std::string out = "{\"tool\":\"";
  out += quarantineToolName;
  out += "\",\"version\":";
  appendJSONString(out, d.version);
  out += ",\"profile\":{\"name\":";
  appendJSONString(out, d.profileName);
  out += ",\"description\":";
  appendJSONString(out, d.profileDescription);
  out += "},\"member\":{\"asn\":";
  out += d.asn > 0 ? std::to_string(d.asn) : "null";
  out += ",\"name\":";
  appendJSONString(out, d.memberName);
  out += ",\"macs\":";
  appendStringList(out, d.macs);
  out += ",\"ipv4\":";
  appendStringList(out, d.ipv4);
  out += ",\"ipv6\":";
  appendStringList(out, d.ipv6);
  out += ",\"vlan\":";
  out += d.vlan ? std::to_string(*d.vlan) : "null";
  out += ",\"lan_prefixes\":";
  appendStringList(out, d.lanPrefixes);
  out += "},\"input\":{\"kind\":";
  appendJSONString(out, d.inputKind);
  out += ",\"name\":";
  appendJSONString(out, d.inputName);
  out += "},\"start\":";
  appendTime(out, d.start);
  out += ",\"end\":";
  appendTime(out, d.end);
  out += ",\"frames\":" + std::to_string(d.frames);
  out += ",\"verdict\":";
  appendJSONString(out, d.verdict);
  out += ",\"checks\":[";
  for (size_t i = 0; i < d.checks.size(); ++i) {
    const QuarantineCheckOutcome& check = d.checks[i];
    if (i > 0) out += ',';
    out += "{\"name\":";
    appendJSONString(out, check.name);
    out += ",\"severity\":";
    appendJSONString(out, check.severity);
    out += ",\"verdict\":";
    appendJSONString(out, check.verdict);
    out += ",\"count\":" + std::to_string(check.count) + ",\"first\":";
    // The count decides, not the time: a check that found nothing still carries default times,
    // which must not appear as real ones.
    if (check.count > 0) {
      appendTime(out, check.first);
    } else {
      out += "null";
    }
    out += ",\"last\":";
    if (check.count > 0) {
      appendTime(out, check.last);
    } else {
      out += "null";
    }
    out += ",\"examples\":[";
    for (size_t e = 0; e < check.examples.size(); ++e) {
      const QuarantineExample& example = check.examples[e];
      if (e > 0) out += ',';
      out += "{\"frame\":" + std::to_string(example.frame) + ",\"time\":";
      appendTime(out, example.time);
      out += ",\"length\":" + std::to_string(example.length) + ",\"reason\":";
      appendJSONString(out, example.reason);
      out += ",\"summary\":";
      appendJSONString(out, example.summary);
      out += ",\"data\":\"";
      // Captured bytes need not be valid text, so they go out as base64. The quotation marks are
      // written here, whereas appendJSONString supplies its own.
      appendBase64(out, example.data);
      out += "\"}";
    }
    out += "]}";
  }
  out += "]}\n";
  return out;
}

Result<QuarantineRunSummary> readQuarantineRunDocument(std::string_view body) {
  // With exceptions off, malformed JSON comes back as a discarded value, which then becomes an
  // ordinary failure.
  const json report = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (report.is_discarded() || !report.is_object()) return fail("not a JSON object");
  const json* tool = field(report, "tool");
  if (!isText(tool) || *tool != quarantineToolName) return fail("not a quarantine report: tool is missing");
  QuarantineRunSummary run;
  const json* verdict = field(report, "verdict");
  if (!isText(verdict) || (*verdict != "pass" && *verdict != "warn" && *verdict != "fail")) {
    return fail("verdict is not pass, warn or fail");
  }
  run.verdict = verdict->get<std::string>();
  const json* member = field(report, "member");
  if (member == nullptr || !member->is_object()) return fail("member is missing");
  const json* asn = field(*member, "asn");
  // The unsigned test keeps out negatives, fractions and text before the range allows 1 to
  // 4294967295. An absent asn fails; a null one leaves run.asn empty.
  if (asn == nullptr || !(asn->is_null() || (asn->is_number_unsigned() && *asn > 0 && *asn <= 4294967295u))) {
    return fail("member.asn is not an AS number or null");
  }
  if (!asn->is_null()) run.asn = asn->get<int64_t>();
  // Optional, unlike the fields around it: when absent or not text, the name stays empty and the
  // run is still accepted.
  if (const json* name = field(*member, "name"); isText(name)) run.memberName = name->get<std::string>();
  const json* profile = field(report, "profile");
  const json* profileName = profile != nullptr && profile->is_object() ? field(*profile, "name") : nullptr;
  if (!isText(profileName)) return fail("profile.name is missing");
  run.profile = profileName->get<std::string>();
  for (const char* time : {"start", "end"}) {
    const json* value = field(report, time);
    if (value == nullptr || !(value->is_null() || value->is_string()))
      return fail(std::string(time) + " is not a time");
    (std::string_view(time) == "start" ? run.start : run.end) = value->is_null() ? "" : value->get<std::string>();
  }
  const json* frames = field(report, "frames");
  // The upper bound makes sure the unsigned count fits the signed field.
  if (frames == nullptr || !frames->is_number_unsigned() || *frames > INT64_MAX) return fail("frames is not a count");
  run.frames = frames->get<int64_t>();
  const json* checks = field(report, "checks");
  if (checks == nullptr || !checks->is_array()) return fail("checks is not a list");
  for (const json& check : *checks) {
    const json* name = check.is_object() ? field(check, "name") : nullptr;
    const json* outcome = check.is_object() ? field(check, "verdict") : nullptr;
    const json* count = check.is_object() ? field(check, "count") : nullptr;
    // Tested before the verdict is looked at, so one malformed entry fails the whole document even
    // if its check passed.
    if (!isText(name) || !isText(outcome) || count == nullptr || !count->is_number_unsigned()) {
      return fail("a check without name, verdict and count");
    }
    if (*outcome != "warn" && *outcome != "fail") continue;
    if (!run.brokenChecks.empty()) run.brokenChecks += ", ";
    run.brokenChecks +=
        name->get<std::string>() + " " + outcome->get<std::string>() + " " + std::to_string(count->get<uint64_t>());
  }
  return run;
}

}  // namespace ixsentry
