/*
 * Runs one detached thread per interface and makes the calling thread the uploader; finished
 * minutes pass between them through one bounded queue. A sensor thread sets its capture up, reads
 * until libpcap reports an error, closes the handle, pauses and starts again. Each turn of the
 * capture loop closes the minute if the wall clock has moved on, advances the probe round and
 * hands at most one frame to the observer, whose decoded result may answer a probe. The settings
 * the threads share are filled in before the first thread starts.
 */
#include "arpnd/live_sensor.h"

#include <pcap/pcap.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "arpnd/address_lists.h"
#include "arpnd/document_bodies.h"
#include "arpnd/minute_observer.h"
#include "arpnd/offline_run.h"
#include "arpnd/probe_frames.h"
#include "common/bounded_queue.h"
#include "common/clock.h"
#include "common/log.h"
#include "decoder/mac_text.h"
#include "exchanges/exchange_table.h"
#include "exchanges/host_interfaces.h"
#include "ixf/member_export.h"
#include "neighbours/judgement.h"
#include "receiver/members/export_download.h"
#include "upload/curl_poster.h"
#include "upload/submit.h"

namespace ixsentry::arpnd {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

constexpr int snapLength = 262144;
// Bounds how late a quiet interface closes its minute or sends its next probes, because the
// capture loop does both between polls.
constexpr int pollMilliseconds = 100;
// How long a probe round waits for late answers after its last frame.
constexpr std::chrono::seconds answerWait{2};
// Finished minutes waiting for upload; past it a minute is dropped (logged).
constexpr size_t uploadQueueCapacity = 16;
constexpr std::chrono::seconds reopenPause{3};

// Filled by runLiveSensor before it starts a thread and not assigned afterwards, which is why the
// sensors read it without a lock. The queue is the one member the threads here use to hand over
// work, and all interfaces share its capacity.
struct Shared {
  std::string version;
  std::string endpoint;
  ArpndOptions options;
  std::optional<ixf::MemberExport> memberExport;
  OwnEntries own;
  std::vector<IPAddress> probeTargets;
  BoundedQueue<NeighbourDocument> uploads{uploadQueueCapacity};
};

// Empty names are skipped, so "a,,b" gives a and b, and an empty list gives no names. Spaces are
// kept as part of a name.
std::vector<std::string> splitList(const std::string& list) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= list.size()) {
    const size_t comma = std::min(list.find(',', start), list.size());
    if (comma > start) names.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return names;
}

// The sysfs text ends in a newline, so only the first macTextLength characters are parsed; a
// shorter text counts as no MAC.
std::optional<MACAddress> interfaceMAC(const std::string& name) {
  const Result<std::string> text = readWholeFile("/sys/class/net/" + name + "/address");
  if (!text || text->size() < macTextLength) return std::nullopt;
  return parseMACText(std::string_view(*text).substr(0, macTextLength));
}

// Clears the host bits one by one, from the prefix length to the end of the address. With length
// 26, a last byte of 77 (01001101) keeps its top two bits and becomes 64.
IPPrefix networkOf(IPPrefix prefix) {
  const int bits = prefix.address.isIPv4 ? 32 : 128;
  for (int bit = prefix.length; bit < bits; ++bit) {
    prefix.address.bytes[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  }
  return prefix;
}

// The IPv6 block is ten bits long, hence the mask: a second byte from 0x80 to 0xbf matches.
bool isLinkLocal(const IPAddress& address) {
  return address.isIPv4 ? (address.bytes[0] == 169 && address.bytes[1] == 254)
                        : (address.bytes[0] == 0xfe && (address.bytes[1] & 0xc0) == 0x80);
}

// One pass over the probe targets: frames go out at the allowed rate, then late answers are
// awaited. It lives from startRound until probe() moves its results to finishedProbes_.
struct ProbeRound {
  uint64_t number = 0;
  ProbeFrames frames;
  size_t sent = 0;
  SteadyTime started;
  SteadyTime lastSent;
  SteadyTime finishing{};  // set when the last frame is out: answers are awaited until then
  double tokens = 0;
  // The family is part of the key, so an IPv4 and an IPv6 address with equal bytes stay apart.
  std::map<std::pair<bool, std::array<uint8_t, 16>>, size_t> asked;  // target -> index of its result
  std::vector<NeighbourProbe> results;
};

class InterfaceSensor {
 public:
  InterfaceSensor(Shared& shared, std::string name) : shared_(shared), name_(std::move(name)) {}

  // Never returns. Every attempt goes through setUp again, so a changed MAC or address list is
  // picked up when the capture is reopened.
  void run() {
    for (;;) {
      if (Result<void> set = setUp(); !set) {
        logf("Cannot watch %v: %v", name_, set.error().message);
        std::this_thread::sleep_for(reopenPause);
        continue;
      }
      Result<void> ended = capture();
      logf("Capture on %v ended: %v", name_, ended ? "" : ended.error().message);
      pcap_close(handle_);
      handle_ = nullptr;
      std::this_thread::sleep_for(reopenPause);
    }
  }

 private:
  // Reads the interface's identity first, because the address plan, the observer and the capture
  // filter depend on it, and then opens the capture. On failure handle_ is null, so run() can
  // simply try again.
  Result<void> setUp() {
    const std::optional<MACAddress> mac = interfaceMAC(name_);
    if (!mac) return fail("no MAC address");
    mac_ = *mac;
    Result<std::optional<std::vector<IPPrefix>>> addresses = interfaceAddresses(name_);
    if (!addresses) return std::unexpected(addresses.error());
    if (!*addresses) return fail("no such interface");
    std::vector<std::string> texts;
    ownAddresses_.clear();
    lanPrefixes_.clear();
    for (const IPPrefix& prefix : **addresses) {
      texts.push_back(prefix.text());
      // Link-local addresses still help to name the exchange through texts, but they are neither
      // the sensor's own LAN addresses nor LAN prefixes for the plan.
      if (isLinkLocal(prefix.address)) continue;
      ownAddresses_.push_back(prefix.address);
      lanPrefixes_.push_back(networkOf(prefix));
    }
    exchange_ = exchangeOfAddresses(texts);
    if (shared_.memberExport) plan_ = neighbours::buildAddressPlan(*shared_.memberExport, lanPrefixes_);
    std::vector<MACAddress> own = shared_.own.macs;
    own.push_back(mac_);
    observer_.setOwnMACs(own);
    observer_.setOwnAddresses(ownAddresses_);

    char error[PCAP_ERRBUF_SIZE] = "";
    handle_ = pcap_create(name_.c_str(), error);
    if (handle_ == nullptr) return fail(error);
    // These settings take effect only at activation, so they must stand between pcap_create and
    // pcap_activate.
    pcap_set_snaplen(handle_, snapLength);
    pcap_set_promisc(handle_, 0);
    pcap_set_immediate_mode(handle_, 1);
    // Not every device offers nanosecond stamps; the result is kept because it decides how
    // capture() reads the fraction of a second.
    nanoseconds_ = pcap_set_tstamp_precision(handle_, PCAP_TSTAMP_PRECISION_NANO) == 0;
    // Takes the reason by value: the text of pcap_geterr lives in the handle that is closed here.
    const auto refuse = [&](std::string reason) -> Result<void> {
      pcap_close(handle_);
      handle_ = nullptr;
      return fail(std::move(reason));
    };
    // Positive results are warnings and the capture goes on; only negative ones are errors. Some
    // of those leave no text in the handle, hence the fallback to the status name.
    if (const int activated = pcap_activate(handle_); activated < 0) {
      std::string reason = pcap_geterr(handle_);
      return refuse(reason.empty() ? pcap_statustostr(activated) : reason);
    }
    if (pcap_datalink(handle_) != DLT_EN10MB) return refuse("not an Ethernet interface");
    bpf_program program{};
    const std::string filter = captureFilter(macText(mac_));
    if (pcap_compile(handle_, &program, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
      return refuse(std::string("bad capture filter: ") + pcap_geterr(handle_));
    }
    const int applied = pcap_setfilter(handle_, &program);
    // The handle keeps its own copy of the filter, so the program is freed whether or not setting
    // it worked.
    pcap_freecode(&program);
    if (applied != 0) return refuse(std::string("cannot set the capture filter: ") + pcap_geterr(handle_));
    // Only arriving frames: the sensor's own probes are not the LAN's.
    if (pcap_setdirection(handle_, PCAP_D_IN) != 0) return refuse(pcap_geterr(handle_));
    // With a blocking handle pcap_next_ex could hold the thread on a silent LAN, and neither the
    // minute nor the probes would advance.
    if (pcap_setnonblock(handle_, 1, error) != 0) return refuse(error);
    logf("Listening on %v (exchange LAN %v, %v) and submitting to %v", name_, exchange_, macText(mac_),
         shared_.endpoint);
    return {};
  }

  // Rounds down to the start of the minute, before 1970 too: 125 gives 120, and -5 gives -5 - 55 =
  // -60.
  static int64_t minuteOf(int64_t seconds) { return seconds - ((seconds % 60) + 60) % 60; }

  // Builds the document of openMinute_, so the caller must move openMinute_ on only afterwards.
  // Findings and the dropped count are logged first because the offer moves the document away.
  void closeMinute() {
    NeighbourDocument document;
    document.version = shared_.version;
    document.exchange = exchange_;
    document.interfaceName = name_;
    document.ownMAC = mac_;
    document.ownAddresses = ownAddresses_;
    document.minute = openMinute_;
    observer_.takeMinute(document);
    // Probe results belong to the minute in which their round ended, which can be later than the
    // one in which they were asked. The clear() leaves the moved-from vector in a known empty
    // state.
    document.probes = std::move(finishedProbes_);
    finishedProbes_.clear();
    logFindings(document);
    if (document.dropped > 0) {
      logf("Dropped %v observations on %v past the minute's limits", document.dropped, name_);
    }
    if (!shared_.uploads.offer(std::move(document))) {
      logf("Dropped the minute of %v: uploads are behind", name_);
    }
  }

  // The receiver judges the minutes of every sensor over hours; the sensor
  // logs what its own minute shows on its own, so that a storm or a stranger
  // is in the journal at once. Without the member export only storms can be
  // told.
  void logFindings(const NeighbourDocument& document) {
    neighbours::JudgementSettings settings;
    settings.arpStormPerMinute = shared_.options.arpStorm;
    settings.ndStormPerMinute = shared_.options.ndStorm;
    settings.deadQueriesPerHour = shared_.options.deadQueryThreshold;
    settings.ownAddresses = shared_.own.addresses;
    settings.ownMACs = shared_.own.macs;
    std::vector<neighbours::Finding> findings = neighbours::judgeNeighbours(plan_, std::span(&document, 1), settings);
    if (!shared_.memberExport) {
      std::erase_if(findings, [](const neighbours::Finding& finding) {
        return finding.label != neighbours::FindingLabel::ARPStorm &&
               finding.label != neighbours::FindingLabel::NDStorm;
      });
    }
    // Keeps a bad minute from flooding the journal: 13 findings give ten lines and then "3 more".
    constexpr size_t mostLogged = 10;
    for (size_t i = 0; i < findings.size() && i < mostLogged; ++i) {
      std::string line = findingLine(findings[i]);
      line.pop_back();
      logf("Found on %v: %v", name_, line);
    }
    if (findings.size() > mostLogged) logf("Found on %v: %v more", name_, findings.size() - mostLogged);
  }

  Result<void> capture() {
    openMinute_ = minuteOf(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    const int fd = pcap_get_selectable_fd(handle_);
    for (;;) {
      const int64_t now =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      // The wall clock decides, not the frames' stamps, so a silent minute is closed as well.
      // After a jump over several minutes only the open one is closed; after a step backwards it
      // stays open until the clock has passed it.
      if (minuteOf(now) > openMinute_) {
        closeMinute();
        openMinute_ = minuteOf(now);
      }
      if (shared_.options.probe) probe();
      pcap_pkthdr* header = nullptr;
      const u_char* data = nullptr;
      // The frame's bytes stay valid only until the next read from this handle, so the observer
      // and noteAnswer must be done with them in this turn.
      int got = pcap_next_ex(handle_, &header, &data);
      if (got == 0) {
        pollfd ready{fd, POLLIN, 0};
        (void)::poll(&ready, 1, pollMilliseconds);
        continue;
      }
      if (got < 0) return fail(pcap_geterr(handle_));
      const uint64_t fraction = static_cast<uint64_t>(header->ts.tv_usec);
      // At nanosecond precision tv_usec holds nanoseconds already; otherwise 250000 microseconds
      // become 250000000.
      const CaptureTime time{header->ts.tv_sec, static_cast<uint32_t>(nanoseconds_ ? fraction : fraction * 1000), 0};
      const FrameOutcome outcome = observer_.observe(time, std::span<const uint8_t>(data, header->caplen));
      if (round_) noteAnswer(outcome, observer_.lastFrame());
    }
  }

  // An answer to one of the round's questions: an ARP reply for an asked
  // address, or an advertisement of an asked target.
  void noteAnswer(FrameOutcome outcome, const NeighbourFrame& frame) {
    std::optional<IPAddress> address;
    MACAddress by{};
    if (outcome == FrameOutcome::Arp && frame.arp.operation == ArpOperation::Reply && frame.arp.targetMAC == mac_) {
      address = IPAddress::fromIPv4(frame.arp.senderIP);
      by = frame.arp.senderMAC;
    } else if (outcome == FrameOutcome::NeighbourDiscovery && frame.nd.message == NDMessage::NeighbourAdvertisement) {
      address = IPAddress::fromIPv6(frame.nd.target);
      by = frame.nd.hasTargetLinkLayer ? frame.nd.targetLinkLayer : frame.source;
    }
    if (!address) return;
    const auto found = round_->asked.find({address->isIPv4, address->bytes});
    if (found == round_->asked.end()) return;
    std::vector<MACAddress>& answered = round_->results[found->second].answeredBy;
    // Each MAC is listed once per address, so two entries mean that two different MACs answered
    // for it.
    if (std::find(answered.begin(), answered.end(), by) == answered.end()) answered.push_back(by);
  }

  void startRound(SteadyTime now) {
    round_.emplace();
    round_->number = roundNumber_++;
    // lastSent equals the present time, so the call that starts a round earns no tokens and sends
    // nothing yet.
    round_->started = round_->lastSent = now;
    const std::vector<IPAddress> targets = probeTargets(plan_, shared_.probeTargets, ownAddresses_, round_->number);
    round_->frames = buildProbeFrames(ProbeSource{mac_, ownAddresses_}, targets);
  }

  // Does a small step of the round on each turn of the capture loop and returns without waiting,
  // so frames are read between probes.
  void probe() {
    const SteadyTime now = std::chrono::steady_clock::now();
    if (!round_) {
      if (now < nextRound_) return;
      startRound(now);
    }
    ProbeRound& round = *round_;
    const double rate = static_cast<double>(shared_.options.probeRate);
    // Each frame costs one token, and tokens grow with the time passed: at a rate of 50, 100 ms
    // add 5. The cap of one second's worth limits the burst after a long pause.
    round.tokens = std::min(rate, round.tokens + rate * std::chrono::duration<double>(now - round.lastSent).count());
    round.lastSent = now;
    // One wall-clock time stands for all frames sent in this call; the pacing uses the steady
    // clock, which clock corrections do not move.
    const CaptureTime asked = [] {
      const auto since = std::chrono::system_clock::now().time_since_epoch();
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
      return CaptureTime{
          seconds.count(),
          static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count()), 0};
    }();
    while (round.sent < round.frames.entries.size() && round.tokens >= 1) {
      // The entry is used up before the send, so a failed frame is not retried. It gets no result
      // either and is not reported as an unanswered address.
      const ProbeFrames::Entry& entry = round.frames.entries[round.sent++];
      round.tokens -= 1;
      const std::span<const uint8_t> frame = round.frames.frame(entry);
      if (pcap_inject(handle_, frame.data(), frame.size()) < 0) {
        logf("Cannot send a probe on %v: %v", name_, pcap_geterr(handle_));
        continue;
      }
      round.asked.emplace(std::pair{entry.target.isIPv4, entry.target.bytes}, round.results.size());
      round.results.push_back({entry.target, asked, {}});
    }
    if (round.sent < round.frames.entries.size()) return;
    // Set once, when the last frame is out; later calls only compare against it. A round without
    // frames waits just as long.
    if (round.finishing == SteadyTime{}) round.finishing = now + answerWait;
    if (now < round.finishing) return;
    size_t answered = 0;
    for (const NeighbourProbe& result : round.results) answered += result.answeredBy.empty() ? 0 : 1;
    logf("Probe round on %v: asked for %v addresses in %v, %v answered", name_, round.results.size(),
         formatSeconds(now - round.started), answered);
    for (NeighbourProbe& result : round.results) finishedProbes_.push_back(std::move(result));
    // The next round starts an interval after this one started, or at once
    // when this one took longer: rounds never overlap.
    nextRound_ = round.started + shared_.options.probeInterval;
    round_.reset();
  }

  static std::string formatSeconds(std::chrono::steady_clock::duration duration) {
    const double seconds = std::chrono::duration<double>(duration).count();
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
  }

  // Outlives the sensor because runLiveSensor owns it and does not return once the threads run.
  Shared& shared_;
  std::string name_;
  pcap_t* handle_ = nullptr;
  bool nanoseconds_ = false;
  MACAddress mac_{};
  std::vector<IPAddress> ownAddresses_;
  std::vector<IPPrefix> lanPrefixes_;
  int64_t exchange_ = 0;
  neighbours::AddressPlan plan_;
  MinuteObserver observer_;
  // Start of the open minute in Unix seconds, a multiple of 60.
  int64_t openMinute_ = 0;
  std::optional<ProbeRound> round_;
  // Goes on counting when the capture is reopened, since the sensor object stays.
  uint64_t roundNumber_ = 0;
  // The clock's epoch lies in the past, so the first round starts at once.
  SteadyTime nextRound_{};
  std::vector<NeighbourProbe> finishedProbes_;
};

// The next minute is taken only after the bodies of this one have been through their retries.
// While the receiver is slow the queue fills, and closeMinute then drops whole minutes instead of
// holding up the capture.
void uploadForever(Shared& shared) {
  CurlPoster poster;
  for (;;) {
    const NeighbourDocument document = shared.uploads.take();
    for (const std::string& body : neighbourBodies(document, reportBodyLimit)) {
      postJSONWithRetries(poster, systemClock(), shared.endpoint, body,
                          "the neighbour minute of " + document.interfaceName + " (" +
                              ByteCountIEC(static_cast<int64_t>(body.size())) + ")");
    }
  }
}

Result<std::string> loadExport(const std::string& location) {
  if (receiver::isExportURL(location)) return receiver::downloadExport(location);
  return readWholeFile(location);
}

}  // namespace

std::string captureFilter(const std::string& mac) {
  // The MAC test is there for frames sent to this host alone; broadcast and multicast frames pass
  // whatever their protocol, as they are counted per source.
  const std::string wanted = "ether broadcast or ether multicast or ((arp or icmp6) and ether dst " + mac + ")";
  // In a pcap expression "vlan" shifts the offsets of everything after it, so the untagged form
  // must come first and the condition is repeated for tagged frames.
  return "(" + wanted + ") or (vlan and (" + wanted + "))";
}

int runLiveSensor(const ArpndOptions& options, const char* version) {
  // Comes before the export, which may be downloaded, and before the threads.
  initHttpClient();
  auto shared = std::make_unique<Shared>();
  shared->version = version;
  shared->endpoint = options.endpoint;
  shared->options = options;
  if (!options.ixf.empty()) {
    const Result<std::string> text = loadExport(options.ixf);
    if (!text) {
      logf("Cannot read the member export: %v", text.error().message);
      return 1;
    }
    auto read = ixf::readMemberExport(*text);
    if (!read) {
      logf("Cannot read the member export: %v", read.error().message);
      return 1;
    }
    shared->memberExport = std::move(*read);
  }
  // The number tells the two files apart: 0 is the own entries, 1 the extra probe targets. An
  // unreadable file ends the start while no thread is running yet.
  for (const auto& [file, what] : {std::pair{options.ownFile, 0}, std::pair{options.probeTargetsFile, 1}}) {
    if (file.empty()) continue;
    const Result<std::string> text = readWholeFile(file);
    if (!text) {
      logf("Cannot read %v", text.error().message);
      return 1;
    }
    if (what == 0) {
      Result<OwnEntries> own = readOwnEntries(*text);
      if (!own) {
        logf("Cannot read %v: %v", file, own.error().message);
        return 1;
      }
      shared->own = std::move(*own);
    } else {
      Result<std::vector<IPAddress>> targets = readAddressList(*text);
      if (!targets) {
        logf("Cannot read %v: %v", file, targets.error().message);
        return 1;
      }
      shared->probeTargets = std::move(*targets);
    }
  }
  const std::string list = options.interfaces.empty() ? autoDetectIXPInterfaces() : options.interfaces;
  const std::vector<std::string> interfaces = splitList(list);
  if (interfaces.empty()) {
    logf("No interface to watch: none holds an address inside a known exchange prefix; name them with --interfaces");
    return 1;
  }
  std::vector<std::unique_ptr<InterfaceSensor>> sensors;
  for (const std::string& name : interfaces) {
    sensors.push_back(std::make_unique<InterfaceSensor>(*shared, name));
    // The thread gets the sensor's own address, which stays the same when the vector grows and
    // moves its pointers. It is detached because uploadForever keeps this frame, and with it
    // sensors and shared, alive.
    std::thread([sensor = sensors.back().get()] { sensor->run(); }).detach();
  }
  uploadForever(*shared);
  return 0;
}

}  // namespace ixsentry::arpnd
