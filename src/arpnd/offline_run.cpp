/*
 * Replays a capture through a MinuteObserver and judges the result against a member export. The
 * export and the own entries are read first, so a bad one ends the run before the capture is
 * opened. Frames then fill one document for each minute that has any, and the documents stay in
 * memory until the capture ends, because the judgement takes them all at once. Any failure on the
 * way is reported on the error descriptor and ends the run without findings.
 */
#include "arpnd/offline_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "arpnd/address_lists.h"
#include "arpnd/minute_observer.h"
#include "common/write_all.h"
#include "decoder/mac_text.h"
#include "exchanges/exchange_table.h"
#include "ixf/member_export.h"
#include "pcap/capture_file_reader.h"
#include "wire/json_string.h"

namespace ixsentry::arpnd {
namespace {

// The result of the write is dropped, since there is nowhere left to report a failure to.
void complain(int fd, const std::string& message) { (void)writeAll(fd, "ixsentry-arpnd: " + message + "\n"); }

void appendMAC(std::string& out, const MACAddress& mac) {
  out += '"';
  out += macText(mac);
  out += '"';
}

// The prefixes of the exchange LANs that the minutes' addresses lie in.
std::vector<IPPrefix> prefixesOfMinutes(const std::vector<NeighbourDocument>& minutes) {
  // A set, so that an exchange seen in many claims adds its prefixes once, and in order of its
  // number whatever the order of the frames.
  std::set<int64_t> exchanges;
  const auto look = [&](const IPAddress& address) {
    const int64_t exchange = isIXPRange(address);
    if (exchange != noExchangeLAN && exchange != 0) exchanges.insert(exchange);
  };
  for (const NeighbourDocument& minute : minutes) {
    for (const NeighbourClaim& claim : minute.claims) look(claim.address);
    for (const NeighbourQuery& query : minute.queries) look(query.target);
  }
  std::vector<IPPrefix> prefixes;
  for (int64_t exchange : exchanges) {
    for (const IPPrefix& prefix : exchangeLANPrefixes(exchange)) prefixes.push_back(prefix);
  }
  return prefixes;
}

}  // namespace

// The newline is part of the line, so runOffline can join findings by plain appending.
std::string findingLine(const neighbours::Finding& finding) {
  std::string out = "{\"label\":";
  appendJSONString(out, neighbours::findingLabelText(finding.label));
  out += ",\"mac\":";
  appendMAC(out, finding.mac);
  out += ",\"address\":";
  const bool storm =
      finding.label == neighbours::FindingLabel::ARPStorm || finding.label == neighbours::FindingLabel::NDStorm;
  if (storm) {
    out += "null";
  } else {
    appendJSONString(out, finding.address.text());
  }
  out += ",\"member_asn\":";
  out += finding.memberAsn ? std::to_string(*finding.memberAsn) : "null";
  out += ",\"other_macs\":[";
  for (size_t i = 0; i < finding.otherMACs.size(); ++i) {
    if (i > 0) out += ',';
    appendMAC(out, finding.otherMACs[i]);
  }
  out += "],\"count\":" + std::to_string(finding.count) + "}\n";
  return out;
}

int runOffline(const ArpndOptions& options, int outFd, int errorFd) {
  const Result<std::string> exportText = readWholeFile(options.ixf);
  if (!exportText) {
    complain(errorFd, exportText.error().message);
    return exitFailure;
  }
  const auto memberExport = ixf::readMemberExport(*exportText);
  if (!memberExport) {
    complain(errorFd, "cannot read the member export " + options.ixf + ": " + memberExport.error().message);
    return exitFailure;
  }
  neighbours::JudgementSettings settings;
  settings.arpStormPerMinute = options.arpStorm;
  settings.ndStormPerMinute = options.ndStorm;
  settings.deadQueriesPerHour = options.deadQueryThreshold;
  if (!options.ownFile.empty()) {
    const Result<std::string> text = readWholeFile(options.ownFile);
    // A failed read is passed on as a failed parse, so both errors share the one complaint below.
    const Result<OwnEntries> own = text ? readOwnEntries(*text) : std::unexpected(text.error());
    if (!own) {
      complain(errorFd, options.ownFile + ": " + own.error().message);
      return exitFailure;
    }
    settings.ownAddresses = own->addresses;
    settings.ownMACs = own->macs;
  }

  const bool standardInput = options.readFile == "-";
  const int fd = standardInput ? STDIN_FILENO : ::open(options.readFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    complain(errorFd, "cannot open " + options.readFile);
    return exitFailure;
  }
  CaptureFileReader reader(fd);
  std::vector<NeighbourDocument> minutes;
  MinuteObserver observer;
  observer.setOwnMACs(settings.ownMACs);
  // Start of the minute being filled, empty until the first frame. close() dereferences it and may
  // only be called once it is set.
  std::optional<int64_t> open;
  const auto close = [&] {
    NeighbourDocument& minute = minutes.emplace_back();
    minute.minute = *open;
    observer.takeMinute(minute);
  };
  Result<void> opened = reader.open();
  std::optional<Error> failure;
  if (!opened) failure = opened.error();
  while (!failure) {
    Result<std::optional<CaptureFrame>> frame = reader.next();
    if (!frame) {
      failure = frame.error();
      break;
    }
    if (!*frame) break;
    const CaptureTime& time = (*frame)->info.Timestamp;
    // Rounds down to the minute, also before the epoch, where % gives a negative remainder: 125
    // becomes 120 and -30 becomes -60.
    const int64_t minute = time.unixSeconds - ((time.unixSeconds % 60) + 60) % 60;
    // A capture merged out of order reopens no minute: its frame counts in
    // the one that is open.
    if (!open || minute > *open) {
      // The finished minute is taken before `open` moves on, because close() stamps the document
      // with it. Frames at 125 and 305 give minutes 120 and 300 and no documents for the gap.
      if (open) close();
      open = minute;
    }
    // The outcome is not looked at: a malformed frame does not end the run, only an error of the
    // reader does.
    observer.observe(time, (*frame)->bytes);
  }
  // Done before the failure check so that both ways out close the file. The :: is needed because
  // the lambda hides the system call; standard input was not opened here and stays open.
  if (!standardInput) ::close(fd);
  if (failure) {
    complain(errorFd, options.readFile + ": " + failure->message);
    return exitFailure;
  }
  // No later frame closes the last minute. A capture without frames has none to close.
  if (open) close();

  // Prefixes given as options replace those derived from the addresses seen.
  const std::vector<IPPrefix> prefixes = options.lanPrefixes.empty() ? prefixesOfMinutes(minutes) : options.lanPrefixes;
  const neighbours::AddressPlan plan = neighbours::buildAddressPlan(*memberExport, prefixes);
  const std::vector<neighbours::Finding> findings = neighbours::judgeNeighbours(plan, minutes, settings);
  std::string out;
  for (const neighbours::Finding& finding : findings) {
    if (finding.label != neighbours::FindingLabel::DuplicateAddress) {
      out += findingLine(finding);
      continue;
    }
    // A shared address is one incident, but each MAC sharing it is an
    // offender of its own: one line for each, the others beside it.
    std::vector<MACAddress> macs{finding.mac};
    macs.insert(macs.end(), finding.otherMACs.begin(), finding.otherMACs.end());
    // MACs A, B and C sharing an address give three lines: A beside B and C, B beside A and C, C
    // beside A and B. Address, member and count are copied unchanged to each.
    for (size_t i = 0; i < macs.size(); ++i) {
      neighbours::Finding one = finding;
      one.mac = macs[i];
      one.otherMACs.clear();
      for (size_t j = 0; j < macs.size(); ++j) {
        if (j != i) one.otherMACs.push_back(macs[j]);
      }
      out += findingLine(one);
    }
  }
  // A failed write is a failure even when there are findings, so the findings status means they
  // were written.
  if (!writeAll(outFd, out)) return exitFailure;
  return findings.empty() ? exitNothingFound : exitFindings;
}

}  // namespace ixsentry::arpnd
