// The report of one quarantine run and its three forms: JSON (stable, for
// machines and the receiver; its document form is wire/'s
// quarantine_run_document.h), a self-contained HTML page (for the member's
// engineer) and a pcap file of the example frames (the evidence).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "quarantine/port_checker.h"

namespace ixsentry::quarantine {

struct RunReport {
  std::string version;
  Profile profile;
  Member member;
  std::string inputKind;  // "interface" or "file"
  std::string inputName;
  std::optional<CaptureTime> start;  // none: a capture file without frames
  std::optional<CaptureTime> end;
  uint64_t frames = 0;
  Verdict verdict = Verdict::Pass;
  std::array<CheckResult, checkCount> checks;
};

RunReport makeReport(const PortChecker& checker, std::string version, std::string inputKind, std::string inputName,
                     std::optional<CaptureTime> start, std::optional<CaptureTime> end);

std::string reportJSON(const RunReport& report);
std::string reportHTML(const RunReport& report);
// A classic pcap file (microsecond timestamps) of every check's examples, in
// frame order.
std::vector<uint8_t> evidencePcap(const RunReport& report);

}  // namespace ixsentry::quarantine
