/*
 * Gathers the outcome of a run into one RunReport and renders it as JSON, as an HTML page and as a
 * pcap file of example frames. makeReport takes its data from the checker after the last frame.
 * The three renderers only read the report, so they can be called in any order or not at all. JSON
 * goes through a plain document structure and HTML through a mustache template, while the pcap is
 * built byte by byte from the frames the checks kept.
 */
#include "quarantine/report.h"

#include <kainjow/mustache.hpp>

#include <algorithm>

#include "pcap/pcap_writer.h"
#include "quarantine/quarantine_files.h"
#include "wire/quarantine_run_document.h"
#include "wire/rfc3339_time.h"

namespace ixsentry::quarantine {
namespace {

// The helper appends the time in quotes, as JSON needs it, so the first and last characters are
// cut off. A time it can't write becomes an empty string.
std::string timeText(const CaptureTime& when) {
  std::string quoted;
  if (!appendRFC3339Time(quoted, when)) return "";
  return quoted.substr(1, quoted.size() - 2);
}

std::string ipv4Text(const IPv4Address& a) { return IPAddress::fromIPv4(a).text(); }
std::string ipv6Text(const IPv6Address& a) {
  IPAddress address;
  // Only the bytes are set, so the text depends on the family that a default IPAddress has.
  address.bytes = a;
  return address.text();
}

template <typename List, typename Text>
std::vector<std::string> texts(const List& list, Text text) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& item : list) out.push_back(text(item));
  return out;
}

std::string severityWord(const CheckResult& check) { return severityName(check.severity); }

}  // namespace

// Start and end come from the caller, since a live run and a file measure them differently. Both
// stay empty for a file without frames.
RunReport makeReport(const PortChecker& checker, std::string version, std::string inputKind, std::string inputName,
                     std::optional<CaptureTime> start, std::optional<CaptureTime> end) {
  RunReport report;
  report.version = std::move(version);
  report.profile = checker.profile();
  report.member = checker.member();
  report.inputKind = std::move(inputKind);
  report.inputName = std::move(inputName);
  report.start = start;
  report.end = end;
  report.frames = checker.frames();
  report.verdict = checker.verdict();
  report.checks = checker.results();
  return report;
}

std::string reportJSON(const RunReport& r) {
  QuarantineRunDocument document;
  document.version = r.version;
  document.profileName = r.profile.name;
  document.profileDescription = r.profile.description;
  document.asn = r.member.asn;
  document.memberName = r.member.name;
  document.macs = texts(r.member.macs, macText);
  document.ipv4 = texts(r.member.ipv4, ipv4Text);
  document.ipv6 = texts(r.member.ipv6, ipv6Text);
  document.vlan = r.member.vlan;
  document.lanPrefixes = texts(r.member.lanPrefixes, [](const IPPrefix& p) { return p.text(); });
  document.inputKind = r.inputKind;
  document.inputName = r.inputName;
  document.start = r.start;
  document.end = r.end;
  document.frames = r.frames;
  document.verdict = verdictName(r.verdict);
  for (const CheckResult& check : r.checks) {
    // The reference stays valid through the pass because the list grows only at the start of the
    // next one.
    QuarantineCheckOutcome& outcome = document.checks.emplace_back();
    outcome.name = checkName(check.check);
    outcome.severity = severityName(check.severity);
    outcome.verdict = verdictName(check.verdict);
    outcome.count = check.count;
    // Both times are copied even when the count is 0; the HTML page leaves them blank in that
    // case.
    outcome.first = check.first;
    outcome.last = check.last;
    for (const ExampleFrame& example : check.examples) {
      // The values are matched to the fields by position, so their order here must follow the
      // structure's declaration.
      outcome.examples.push_back(QuarantineExample{example.index, example.info.Timestamp, example.info.Length,
                                                   example.reason, example.summary, example.bytes});
    }
  }
  return writeQuarantineRunDocument(document);
}

std::string reportHTML(const RunReport& r) {
  using kainjow::mustache::data;
  using kainjow::mustache::list;
  data page;
  // The keys must match the names in the template. Mustache renders an unknown name as nothing, so
  // a misspelt key shows up only as a gap in the page.
  page.set("version", r.version);
  page.set("verdict", verdictName(r.verdict));
  page.set("profile", r.profile.name);
  page.set("profile_description", r.profile.description);
  // A run given MACs alone names no AS number, and says so.
  page.set("asn", r.member.asn > 0 ? "AS" + std::to_string(r.member.asn) : std::string("not given"));
  page.set("member_name", r.member.name);
  std::string macs, addresses, prefixes;
  for (const MACAddress& mac : r.member.macs) macs += (macs.empty() ? "" : ", ") + macText(mac);
  // Both families go into one string, so the test for an empty string also puts the comma between
  // the last IPv4 and the first IPv6 address.
  for (const IPv4Address& a : r.member.ipv4) addresses += (addresses.empty() ? "" : ", ") + ipv4Text(a);
  for (const IPv6Address& a : r.member.ipv6) addresses += (addresses.empty() ? "" : ", ") + ipv6Text(a);
  for (const IPPrefix& p : r.member.lanPrefixes) prefixes += (prefixes.empty() ? "" : ", ") + p.text();
  page.set("macs", macs);
  page.set("addresses", addresses);
  page.set("lan_prefixes", prefixes);
  page.set("vlan", r.member.vlan ? "VLAN " + std::to_string(*r.member.vlan) : std::string("untagged"));
  page.set("input", r.inputKind + " " + r.inputName);
  page.set("start", r.start ? timeText(*r.start) : std::string());
  page.set("end", r.end ? timeText(*r.end) : std::string());
  page.set("frames", std::to_string(r.frames));
  list checks;
  for (const CheckResult& check : r.checks) {
    data row;
    row.set("name", checkName(check.check));
    row.set("severity", severityWord(check));
    row.set("verdict", verdictName(check.verdict));
    row.set("count", std::to_string(check.count));
    row.set("first", check.count > 0 ? timeText(check.first) : std::string());
    row.set("last", check.count > 0 ? timeText(check.last) : std::string());
    list examples;
    for (const ExampleFrame& example : check.examples) {
      data item;
      item.set("frame", std::to_string(example.index));
      item.set("time", timeText(example.info.Timestamp));
      item.set("reason", example.reason);
      item.set("summary", example.summary);
      examples.push_back(item);
    }
    // A section over the list repeats for each example; this flag lets the template test once
    // whether there are any.
    row.set("has_examples", check.examples.empty() ? data(data::type::bool_false) : data(data::type::bool_true));
    row.set("examples", examples);
    checks.push_back(row);
  }
  page.set("checks", checks);
  kainjow::mustache::mustache view{std::string(files::reportTemplate)};
  return view.render(page);
}

std::vector<uint8_t> evidencePcap(const RunReport& r) {
  // The pointers lead into the report, which saves copying frame bytes and holds because the
  // report isn't changed here.
  std::vector<const ExampleFrame*> examples;
  for (const CheckResult& check : r.checks) {
    for (const ExampleFrame& example : check.examples) examples.push_back(&example);
  }
  // Examples are grouped by check, so they are sorted back into capture order: frames 9 and 40 of
  // one check and 12 of another come out as 9, 12, 40. A frame kept by two checks is written
  // twice.
  std::sort(examples.begin(), examples.end(),
            [](const ExampleFrame* a, const ExampleFrame* b) { return a->index < b->index; });
  std::vector<uint8_t> out;
  writePcapFileHeader(out, pcapSnapLength, pcapLinkTypeEthernet);
  for (const ExampleFrame* example : examples) {
    PcapRecordHeader header;
    header.seconds = static_cast<uint32_t>(example->info.Timestamp.unixSeconds);
    // The record holds microseconds, so finer digits are dropped: 123,456,789 nanoseconds become
    // 123,456.
    header.microseconds = example->info.Timestamp.nanoseconds / 1000;
    header.capturedLength = static_cast<uint32_t>(example->bytes.size());
    // A record's original length must not be below its captured length. A frame of 1500 bytes cut
    // to 128 keeps 1500, while a stated length of 60 with 64 bytes held is raised to 64.
    header.originalLength = std::max<uint32_t>(example->info.Length, header.capturedLength);
    writePcapRecord(out, header, example->bytes);
  }
  return out;
}

}  // namespace ixsentry::quarantine
