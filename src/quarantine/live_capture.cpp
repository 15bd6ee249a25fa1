#include "quarantine/live_capture.h"

#include <dlfcn.h>
#include <pcap/pcap.h>
#include <poll.h>

#include <algorithm>

namespace ixsentry::quarantine {
namespace {

constexpr int snapLength = 262144;
// How long a read waits for a frame before the run gets an idle moment.
constexpr int readTimeoutMilliseconds = 100;

// libpcap's entry points, opened by the first live capture: a run over a
// capture file never loads libpcap and the libraries beneath it, whose
// loading costs a run over a small file more than some of its checks.
struct Pcap {
  decltype(&::pcap_create) create = nullptr;
  decltype(&::pcap_set_snaplen) setSnapLength = nullptr;
  decltype(&::pcap_set_promisc) setPromiscuous = nullptr;
  decltype(&::pcap_set_timeout) setTimeout = nullptr;
  decltype(&::pcap_set_immediate_mode) setImmediateMode = nullptr;
  decltype(&::pcap_set_tstamp_precision) setTimestampPrecision = nullptr;
  decltype(&::pcap_activate) activate = nullptr;
  decltype(&::pcap_geterr) lastError = nullptr;
  decltype(&::pcap_statustostr) statusText = nullptr;
  decltype(&::pcap_close) close = nullptr;
  decltype(&::pcap_datalink) linkType = nullptr;
  decltype(&::pcap_setnonblock) setNonBlocking = nullptr;
  decltype(&::pcap_get_selectable_fd) selectableFd = nullptr;
  decltype(&::pcap_setdirection) setDirection = nullptr;
  decltype(&::pcap_next_ex) next = nullptr;
  decltype(&::pcap_stats) stats = nullptr;
};

template <typename Function>
bool take(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

// The entry points, or why they cannot be had; opened once.
const Result<Pcap>& pcapLibrary() {
  static const Result<Pcap> loaded = []() -> Result<Pcap> {
    // Debian's name for the library first, then the one other systems use.
    void* library = dlopen("libpcap.so.0.8", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) library = dlopen("libpcap.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return fail(std::string("cannot load libpcap: ") + dlerror());
    Pcap pcap;
    const bool complete =
        take(library, "pcap_create", pcap.create) && take(library, "pcap_set_snaplen", pcap.setSnapLength) &&
        take(library, "pcap_set_promisc", pcap.setPromiscuous) && take(library, "pcap_set_timeout", pcap.setTimeout) &&
        take(library, "pcap_set_immediate_mode", pcap.setImmediateMode) &&
        take(library, "pcap_set_tstamp_precision", pcap.setTimestampPrecision) &&
        take(library, "pcap_activate", pcap.activate) && take(library, "pcap_geterr", pcap.lastError) &&
        take(library, "pcap_statustostr", pcap.statusText) && take(library, "pcap_close", pcap.close) &&
        take(library, "pcap_datalink", pcap.linkType) && take(library, "pcap_setnonblock", pcap.setNonBlocking) &&
        take(library, "pcap_get_selectable_fd", pcap.selectableFd) &&
        take(library, "pcap_setdirection", pcap.setDirection) && take(library, "pcap_next_ex", pcap.next) &&
        take(library, "pcap_stats", pcap.stats);
    if (!complete) return fail(std::string("cannot load libpcap: ") + dlerror());
    return pcap;
  }();
  return loaded;
}

// Only asked once a capture is open, which needed the library.
const Pcap& pcap() { return *pcapLibrary(); }

}  // namespace

LiveCapture::LiveCapture(pcap_t* handle, bool nanoseconds, std::chrono::steady_clock::time_point deadline,
                         const Clock& clock)
    : handle_(handle), nanoseconds_(nanoseconds), deadline_(deadline), clock_(clock) {}

LiveCapture::~LiveCapture() { pcap().close(handle_); }

Result<std::unique_ptr<LiveCapture>> LiveCapture::open(const std::string& interface, std::chrono::seconds duration,
                                                       const Clock& clock) {
  const Result<Pcap>& library = pcapLibrary();
  if (!library) return fail("cannot capture on " + interface + ": " + library.error().message);
  const Pcap& pcap = *library;
  char error[PCAP_ERRBUF_SIZE] = "";
  pcap_t* handle = pcap.create(interface.c_str(), error);
  if (handle == nullptr) return fail("cannot capture on " + interface + ": " + error);
  pcap.setSnapLength(handle, snapLength);
  pcap.setPromiscuous(handle, 1);
  pcap.setTimeout(handle, readTimeoutMilliseconds);
  pcap.setImmediateMode(handle, 1);
  const bool nanoseconds = pcap.setTimestampPrecision(handle, PCAP_TSTAMP_PRECISION_NANO) == 0;
  const int activated = pcap.activate(handle);
  if (activated < 0) {
    std::string reason = pcap.lastError(handle);
    if (reason.empty()) reason = pcap.statusText(activated);
    pcap.close(handle);
    return fail("cannot capture on " + interface + ": " + reason);
  }
  if (pcap.linkType(handle) != DLT_EN10MB) {
    pcap.close(handle);
    return fail(interface + " is not an Ethernet interface");
  }
  // Non-blocking reads with our own wait: the capture's read timeout is not
  // kept on every platform in immediate mode, and the run must get its idle
  // moments (probes, progress, the end of its time) on a silent port too.
  if (pcap.setNonBlocking(handle, 1, error) != 0 || pcap.selectableFd(handle) < 0) {
    pcap.close(handle);
    return fail("cannot capture on " + interface + " without blocking: " + error);
  }
  if (pcap.setDirection(handle, PCAP_D_IN) != 0) {
    std::string reason = pcap.lastError(handle);
    pcap.close(handle);
    return fail("cannot limit the capture on " + interface + " to arriving frames: " + reason);
  }
  return std::unique_ptr<LiveCapture>(new LiveCapture(handle, nanoseconds, clock.monotonicNow() + duration, clock));
}

Result<SourceEvent> LiveCapture::next(CaptureFrame& frame) {
  if (clock_.monotonicNow() >= deadline_) return SourceEvent::End;
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  int got = pcap().next(handle_, &header, &data);
  if (got == 0) {
    pollfd ready{pcap().selectableFd(handle_), POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - clock_.monotonicNow());
    const int wait = static_cast<int>(std::clamp<int64_t>(left.count(), 0, readTimeoutMilliseconds));
    if (::poll(&ready, 1, wait) <= 0) return SourceEvent::Idle;
    got = pcap().next(handle_, &header, &data);
    if (got == 0) return SourceEvent::Idle;
  }
  if (got < 0) return fail(std::string("capture failed: ") + pcap().lastError(handle_));
  const uint64_t fraction = static_cast<uint64_t>(header->ts.tv_usec);
  frame.info.Timestamp.unixSeconds = header->ts.tv_sec;
  frame.info.Timestamp.nanoseconds = static_cast<uint32_t>(nanoseconds_ ? fraction : fraction * 1000);
  frame.info.Timestamp.utcOffsetSeconds = 0;
  frame.info.CaptureLength = header->caplen;
  frame.info.Length = header->len;
  frame.linkType = linkTypeEthernet;
  frame.bytes = std::span<const uint8_t>(data, header->caplen);
  return SourceEvent::Frame;
}

uint64_t LiveCapture::dropped() const {
  pcap_stat stats{};
  if (pcap().stats(handle_, &stats) != 0) return 0;
  return stats.ps_drop;
}

}  // namespace ixsentry::quarantine
