#include "receiver/ingest/quarantine_handler.h"

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "exchanges/ip_address.h"
#include "receiver/core/answers.h"
#include "receiver/core/text.h"

namespace ixsentry::receiver {
namespace {

using nlohmann::json;

const json* field(const json& object, const char* name) {
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

bool isText(const json* value) { return value != nullptr && value->is_string(); }

// The report's fields the store lists, or the reason it is not a report.
Result<QuarantineRun> readReport(std::string_view body) {
  const json report = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (report.is_discarded() || !report.is_object()) return fail("not a JSON object");
  const json* tool = field(report, "tool");
  if (!isText(tool) || *tool != "ixsentry-quarantine") return fail("not a quarantine report: tool is missing");
  QuarantineRun run;
  const json* verdict = field(report, "verdict");
  if (!isText(verdict) || (*verdict != "pass" && *verdict != "warn" && *verdict != "fail")) {
    return fail("verdict is not pass, warn or fail");
  }
  run.verdict = verdict->get<std::string>();
  const json* member = field(report, "member");
  if (member == nullptr || !member->is_object()) return fail("member is missing");
  const json* asn = field(*member, "asn");
  if (asn == nullptr || !(asn->is_null() || (asn->is_number_unsigned() && *asn > 0 && *asn <= 4294967295u))) {
    return fail("member.asn is not an AS number or null");
  }
  if (!asn->is_null()) run.asn = asn->get<int64_t>();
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
  if (frames == nullptr || !frames->is_number_unsigned() || *frames > INT64_MAX) return fail("frames is not a count");
  run.frames = frames->get<int64_t>();
  const json* checks = field(report, "checks");
  if (checks == nullptr || !checks->is_array()) return fail("checks is not a list");
  for (const json& check : *checks) {
    const json* name = check.is_object() ? field(check, "name") : nullptr;
    const json* outcome = check.is_object() ? field(check, "verdict") : nullptr;
    const json* count = check.is_object() ? field(check, "count") : nullptr;
    if (!isText(name) || !isText(outcome) || count == nullptr || !count->is_number_unsigned()) {
      return fail("a check without name, verdict and count");
    }
    if (*outcome != "warn" && *outcome != "fail") continue;
    if (!run.brokenChecks.empty()) run.brokenChecks += ", ";
    run.brokenChecks +=
        name->get<std::string>() + " " + outcome->get<std::string>() + " " + std::to_string(count->get<uint64_t>());
  }
  run.report = std::string(body);
  return run;
}

}  // namespace

PlainAnswer receiveQuarantineReport(QuarantineRunStore& store, const std::string& sender, int64_t receivedAt,
                                    std::string_view body) {
  Result<QuarantineRun> run = readReport(body);
  if (!run) return {400, run.error().message};
  run->sender = sender;
  run->receivedAt = receivedAt;
  if (Result<void> stored = store.storeQuarantineRun(*run); !stored) {
    logf("Could not store a quarantine run from %v: %v", sender, stored.error().message);
    return {500, "the quarantine run could not be stored"};
  }
  return {200, "stored the quarantine run"};
}

void receiveQuarantineRun(const RequestContext& context, const HttpRequest& request, HttpResponse& response) {
  const std::optional<IPAddress> peer = IPAddress::parse(request.remoteAddress);
  const PlainAnswer answered = receiveQuarantineReport(
      context.quarantineRuns, peer ? peer->text() : request.remoteAddress, context.now(), request.body);
  if (answered.status == 400) logf("Refused a quarantine run: %v", answered.text);
  answer(response, answered.status, answered.text);
}

}  // namespace ixsentry::receiver
