/*
 * Carries a run from its options to an exit status. Profile, member and probe targets are settled
 * first, so that a mistake in them ends the run before any input is opened. Frames then come from
 * a capture file or a live source and go one by one into a PortChecker, which gathers the counts
 * and the verdict. A single report is made from the checker at the end, and the text, JSON, HTML
 * and pcap outputs are all drawn from it. Errors go to the error descriptor, and those that make
 * the run unusable replace the verdict's exit status.
 */
#include "quarantine/quarantine_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/write_all.h"
#include "quarantine/port_checker.h"
#include "quarantine/probe_plan.h"
#include "quarantine/report.h"

namespace ixsentry::quarantine {
namespace {

// Probes go out one every 100 ms, the whole set again every 10 seconds.
constexpr std::chrono::milliseconds probeSpacing{100};
constexpr std::chrono::milliseconds probeRound{10'000};
constexpr std::chrono::seconds progressInterval{1};

void complain(int errorFd, const std::string& message) {
  (void)writeAll(errorFd, "ixsentry-quarantine: " + message + "\n");
}

Result<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open " + path);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail("cannot read " + path);
  return text.str();
}

// A path of "-" goes to the caller's descriptor, which stays open. Any other path is truncated on
// opening, so a write that fails midway leaves neither the old content nor a complete new one.
Result<void> writeFile(const std::string& path, std::string_view bytes, int outputFd) {
  if (path == "-") return writeAll(outputFd, bytes);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("cannot write " + path + ": " + std::strerror(errno));
  Result<void> written = writeAll(fd, bytes);
  // The close comes first in the condition so that it runs whether or not the write succeeded. Its
  // own error is reported only after a good write; otherwise the write's error, the earlier cause,
  // is the one returned.
  if (::close(fd) != 0 && written) return fail("cannot write " + path + ": " + std::strerror(errno));
  if (!written) return fail("cannot write " + path + ": " + written.error().message);
  return {};
}

CaptureTime wallTime(const Clock& clock) {
  const auto since = clock.wallNow().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // Splits one nanosecond count into whole seconds and the rest: 1,500,000,000 becomes 1 second
  // and 500,000,000 nanoseconds.
  return CaptureTime{nanos / 1'000'000'000, static_cast<uint32_t>(nanos % 1'000'000'000), 0};
}

std::string textSummary(const RunReport& report) {
  std::string text = "ixsentry-quarantine: " + std::string(verdictName(report.verdict)) + " (profile " +
                     report.profile.name + ", " + std::to_string(report.frames) + " frames)\n";
  for (const CheckResult& check : report.checks) {
    char line[128];
    // The widths are minimums that line up the columns and come to 45 characters with the spaces
    // and newline, well inside the buffer; snprintf would cut a longer line. The reasons of the
    // examples are appended to the string directly, so their length has no such limit.
    std::snprintf(line, sizeof line, "  %-22s %-8s %10llu\n", checkName(check.check), verdictName(check.verdict),
                  static_cast<unsigned long long>(check.count));
    text += line;
    for (const ExampleFrame& example : check.examples) {
      text += "      frame " + std::to_string(example.index) + ": " + example.reason + "\n";
    }
  }
  return text;
}

// Redraws one status line in place, at most once per progressInterval unless forced. It keeps a
// reference to the context, which must outlive it. An empty shown_ means nothing has been drawn
// yet: the first update then draws at once, and finish has no line to end.
class Progress {
 public:
  Progress(const RunContext& context, std::optional<std::chrono::steady_clock::time_point> deadline)
      : context_(context), deadline_(deadline) {}

  // Asked after every frame: without a terminal to show it on, nothing
  // more is done.
  void update(const PortChecker& checker, bool force = false) {
    if (context_.showProgress) show(checker, force);
  }
  void finish() {
    if (context_.showProgress && shown_) (void)writeAll(context_.errorFd, "\n");
  }

 private:
  void show(const PortChecker& checker, bool force) {
    const auto now = context_.clock->monotonicNow();
    if (!force && shown_ && now < *shown_ + progressInterval) return;
    shown_ = now;
    std::string line = "\r";
    if (deadline_) {
      // Past the deadline the difference is negative, so it is held at zero. With 125 seconds left
      // the text reads "2:05 left".
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(std::max(*deadline_ - now, {})).count();
      char time[32];
      std::snprintf(time, sizeof time, "%lld:%02lld left | ", static_cast<long long>(left / 60),
                    static_cast<long long>(left % 60));
      line += time;
    }
    // The carriage return at the start makes each line overwrite the one before. The spaces at the
    // end wipe out what a slightly longer line left, as when 10:00 turns into 9:59.
    line += std::to_string(checker.frames()) + " frames | so far: " + verdictName(checker.verdict()) + "   ";
    (void)writeAll(context_.errorFd, line);
  }

  const RunContext& context_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::optional<std::chrono::steady_clock::time_point> shown_;
};

}  // namespace

// Verdicts other than Fail and Warn all count as a pass.
int exitStatusOf(Verdict verdict) {
  switch (verdict) {
    case Verdict::Fail: return quarantineExitFail;
    case Verdict::Warn: return quarantineExitWarn;
    default: return quarantineExitPass;
  }
}

Result<Member> memberFromOptions(const QuarantineOptions& options) {
  Member member;
  member.macs = options.macs;
  for (const IPAddress& address : options.addresses) {
    if (address.isIPv4) {
      // An IPv4 address sits in the first four bytes of the common address type; an IPv6 address
      // takes the whole array.
      member.ipv4.push_back({address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]});
    } else {
      member.ipv6.push_back(address.bytes);
    }
  }
  if (!options.ixfFile.empty()) {
    Result<std::string> text = readWholeFile(options.ixfFile);
    if (!text) return std::unexpected(text.error());
    if (Result<void> added = addFromMemberExport(*text, options.asn, member); !added) {
      return fail(options.ixfFile + ": " + added.error().message);
    }
    // Looks at the member's whole list, into which the MACs from --mac were put before the export
    // was read.
    if (member.macs.empty())
      return fail(options.ixfFile + " lists no MAC address for AS" + std::to_string(options.asn));
  }
  member.vlan = options.taggedVLAN;
  member.lanPrefixes = options.lanPrefixes;
  // The prefixes from --lan-prefix are already in the member when the lookup runs. A failed lookup
  // therefore matters only if the member has no prefix at all; with one given by hand the run goes
  // on.
  if (Result<void> found = findLANPrefixes(member); !found && member.lanPrefixes.empty()) {
    return std::unexpected(found.error());
  }
  return member;
}

int runQuarantine(const QuarantineOptions& options, RunContext& context) {
  Result<Profile> profile = loadProfile(options.profile);
  if (!profile) {
    complain(context.errorFd, profile.error().message);
    return quarantineExitUnusable;
  }
  Result<Member> member = memberFromOptions(options);
  if (!member) {
    complain(context.errorFd, member.error().message);
    return quarantineExitUnusable;
  }
  // Stays empty without --probe, and everything below that concerns probing hangs on it.
  std::optional<ProbeTargets> targets;
  if (options.probe) {
    Result<ProbeTargets> planned = planProbeTargets(*member, options.probeSources);
    if (!planned) {
      complain(context.errorFd, planned.error().message);
      return quarantineExitUnusable;
    }
    targets = std::move(*planned);
  }

  // The input.
  int fileFd = -1;
  std::optional<CaptureFileReader> reader;
  std::unique_ptr<FrameSource> source;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::string inputKind, inputName;
  if (!options.readFile.empty()) {
    inputKind = "file";
    inputName = options.readFile == "-" ? "standard input" : options.readFile;
    fileFd = options.readFile == "-" ? STDIN_FILENO : ::open(options.readFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fileFd < 0) {
      complain(context.errorFd, "cannot open " + options.readFile + ": " + std::strerror(errno));
      return quarantineExitUnusable;
    }
    reader.emplace(fileFd);
    if (Result<void> opened = reader->open(); !opened) {
      complain(context.errorFd, inputName + ": " + opened.error().message);
      // closeFile isn't defined yet at this point, so this early return closes the descriptor
      // itself. Standard input is left open in both places.
      if (fileFd != STDIN_FILENO) ::close(fileFd);
      return quarantineExitUnusable;
    }
  } else {
    inputKind = "interface";
    inputName = options.interface;
    Result<std::unique_ptr<FrameSource>> live = context.openLive(options.interface, options.duration);
    if (!live) {
      complain(context.errorFd, live.error().message);
      return quarantineExitUnusable;
    }
    source = std::move(*live);
    // Used for the time left in the progress line and, further down, as the sign of a live run. It
    // doesn't stop the loop: the source does that with its End event, having been given the same
    // duration.
    deadline = context.clock->monotonicNow() + options.duration;
  }
  const auto closeFile = [&] {
    if (fileFd >= 0 && fileFd != STDIN_FILENO) ::close(fileFd);
  };

  std::unique_ptr<ProbeSender> sender;
  std::optional<ProbeSchedule> schedule;
  // The option parser allows a probe only with an interface, so no capture file is open here and
  // the return below has none to close.
  if (targets) {
    Result<std::unique_ptr<ProbeSender>> opened = context.openProbe(options.interface);
    if (!opened) {
      complain(context.errorFd, opened.error().message);
      return quarantineExitUnusable;
    }
    sender = std::move(*opened);
    std::vector<std::vector<uint8_t>> frames;
    const IPAddress* source4 = nullptr;
    const IPAddress* source6 = nullptr;
    // The last address given of each family wins. The pointers lead into the options, which
    // outlive their use here.
    for (const IPAddress& address : options.probeSources) (address.isIPv4 ? source4 : source6) = &address;
    for (const IPv4Address& target : targets->ipv4) {
      frames.push_back(arpRequestFrame(
          sender->mac(), {source4->bytes[0], source4->bytes[1], source4->bytes[2], source4->bytes[3]}, target));
    }
    for (const IPv6Address& target : targets->ipv6) {
      frames.push_back(neighbourSolicitationFrame(sender->mac(), source6->bytes, target));
    }
    schedule.emplace(std::move(frames), probeSpacing, probeRound);
  }

  // Profile and member are moved from here on and must not be read again; the report takes them
  // back from the checker.
  PortChecker checker(std::move(*profile), std::move(*member), targets);
  const CaptureTime startedAt = wallTime(*context.clock);
  Progress progress(context, deadline);
  Result<void> read;
  std::optional<Error> probeFailure;
  // A file's records are checked where the reader hands them out; probes
  // and idle moments belong to a live capture only.
  if (reader) {
    for (;;) {
      Result<std::optional<CaptureFrame>> record = reader->next();
      if (!record) {
        read = std::unexpected(std::move(record.error()));
        break;
      }
      if (!*record) break;
      checker.add((*record)->bytes, (*record)->info);
      progress.update(checker);
    }
  } else {
    CaptureFrame frame;
    for (;;) {
      if (schedule) {
        // At most one probe goes out per pass, before the wait for the next event, so probes keep
        // their spacing only as long as the source keeps returning.
        if (const std::vector<uint8_t>* probe = schedule->due(context.clock->monotonicNow())) {
          // A failed send doesn't end the capture. The first error is kept and reported once after
          // the loop, so that repeated failures don't flood the output, and the exit status is
          // unaffected.
          if (Result<void> sent = sender->send(*probe); !sent && !probeFailure) probeFailure = sent.error();
        }
      }
      Result<SourceEvent> event = source->next(frame);
      if (!event) {
        read = std::unexpected(std::move(event.error()));
        break;
      }
      if (*event == SourceEvent::End) break;
      // An event that is neither End nor Frame falls through, so probes and progress go on while
      // the port is quiet.
      if (*event == SourceEvent::Frame) checker.add(frame.bytes, frame.info);
      progress.update(checker);
    }
  }
  // The last line drawn may be up to a second old, so this one is forced to show the final count
  // and verdict. Ending it with a newline puts the messages below on lines of their own.
  progress.update(checker, true);
  progress.finish();
  closeFile();

  // A live run spans its capture; a file spans its frames, if it has any.
  std::optional<CaptureTime> start, end;
  if (deadline) {
    start = startedAt;
    end = wallTime(*context.clock);
  } else if (checker.frames() > 0) {
    start = checker.firstFrameTime();
    end = checker.lastFrameTime();
  }
  const RunReport report = makeReport(checker, context.version, inputKind, inputName, start, end);
  if (probeFailure) complain(context.errorFd, probeFailure->message);
  // Silence passes every check, but it more often means the wrong port or a
  // capture that saw nothing than a router that sends nothing.
  if (read && checker.frames() == 0) complain(context.errorFd, "no frame seen from " + inputName);
  // A read error partway, such as in a damaged file, discards the verdict: the frames before it
  // are counted in the message, but no report is written.
  if (!read) {
    complain(context.errorFd,
             inputName + ": " + read.error().message + " (after " + std::to_string(checker.frames()) + " frames)");
    return quarantineExitUnusable;
  }

  // Starts as the verdict's status and can only be changed to unusable by a failed write below. A
  // run that fails its checks thus exits with 2 and not 3 if a report file can't be written.
  int status = exitStatusOf(report.verdict);
  const std::string json = reportJSON(report);
  const auto write = [&](const std::string& path, std::string_view bytes) {
    if (path.empty()) return;
    if (Result<void> written = writeFile(path, bytes, context.outputFd); !written) {
      complain(context.errorFd, written.error().message);
      status = quarantineExitUnusable;
    }
  };
  // With JSON on standard output the summary is left out, so that a program reading it gets
  // nothing but JSON.
  if (options.jsonFile != "-") (void)writeAll(context.outputFd, textSummary(report));
  write(options.jsonFile, json);
  // The writer already skips an empty path; testing here as well saves rendering a page that
  // nobody asked for.
  if (!options.htmlFile.empty()) write(options.htmlFile, reportHTML(report));
  if (!options.evidenceFile.empty()) {
    const std::vector<uint8_t> evidence = evidencePcap(report);
    write(options.evidenceFile, std::string_view(reinterpret_cast<const char*>(evidence.data()), evidence.size()));
  }
  // Posting comes last, after the local files are written. A failure or a status outside 200 to
  // 299 is only reported and leaves the exit status alone.
  if (!options.postURL.empty() && context.poster != nullptr) {
    const Result<int> posted =
        context.poster->post(options.postURL, "application/json",
                             std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(json.data()), json.size()), {});
    if (!posted) {
      complain(context.errorFd, "cannot post the report: " + posted.error().message);
    } else if (*posted < 200 || *posted > 299) {
      complain(context.errorFd, "the receiver refused the report: HTTP " + std::to_string(*posted));
    }
  }
  return status;
}

}  // namespace ixsentry::quarantine
