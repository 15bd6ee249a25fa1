#include "quarantine/live_capture.h"

#include <pcap/pcap.h>
#include <poll.h>

#include <algorithm>

namespace ixsentry::quarantine {
namespace {

constexpr int snapLength = 262144;
// How long a read waits for a frame before the run gets an idle moment.
constexpr int readTimeoutMilliseconds = 100;

}  // namespace

LiveCapture::LiveCapture(pcap_t* handle, bool nanoseconds, std::chrono::steady_clock::time_point deadline,
                         const Clock& clock)
    : handle_(handle), nanoseconds_(nanoseconds), deadline_(deadline), clock_(clock) {}

LiveCapture::~LiveCapture() { pcap_close(handle_); }

Result<std::unique_ptr<LiveCapture>> LiveCapture::open(const std::string& interface, std::chrono::seconds duration,
                                                       const Clock& clock) {
  char error[PCAP_ERRBUF_SIZE] = "";
  pcap_t* handle = pcap_create(interface.c_str(), error);
  if (handle == nullptr) return fail("cannot capture on " + interface + ": " + error);
  pcap_set_snaplen(handle, snapLength);
  pcap_set_promisc(handle, 1);
  pcap_set_timeout(handle, readTimeoutMilliseconds);
  pcap_set_immediate_mode(handle, 1);
  const bool nanoseconds = pcap_set_tstamp_precision(handle, PCAP_TSTAMP_PRECISION_NANO) == 0;
  const int activated = pcap_activate(handle);
  if (activated < 0) {
    std::string reason = pcap_geterr(handle);
    if (reason.empty()) reason = pcap_statustostr(activated);
    pcap_close(handle);
    return fail("cannot capture on " + interface + ": " + reason);
  }
  if (pcap_datalink(handle) != DLT_EN10MB) {
    pcap_close(handle);
    return fail(interface + " is not an Ethernet interface");
  }
  // Non-blocking reads with our own wait: the capture's read timeout is not
  // kept on every platform in immediate mode, and the run must get its idle
  // moments (probes, progress, the end of its time) on a silent port too.
  if (pcap_setnonblock(handle, 1, error) != 0 || pcap_get_selectable_fd(handle) < 0) {
    pcap_close(handle);
    return fail("cannot capture on " + interface + " without blocking: " + error);
  }
  if (pcap_setdirection(handle, PCAP_D_IN) != 0) {
    std::string reason = pcap_geterr(handle);
    pcap_close(handle);
    return fail("cannot limit the capture on " + interface + " to arriving frames: " + reason);
  }
  return std::unique_ptr<LiveCapture>(new LiveCapture(handle, nanoseconds, clock.monotonicNow() + duration, clock));
}

Result<SourceEvent> LiveCapture::next(CaptureFrame& frame) {
  if (clock_.monotonicNow() >= deadline_) return SourceEvent::End;
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  int got = pcap_next_ex(handle_, &header, &data);
  if (got == 0) {
    pollfd ready{pcap_get_selectable_fd(handle_), POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - clock_.monotonicNow());
    const int wait = static_cast<int>(std::clamp<int64_t>(left.count(), 0, readTimeoutMilliseconds));
    if (::poll(&ready, 1, wait) <= 0) return SourceEvent::Idle;
    got = pcap_next_ex(handle_, &header, &data);
    if (got == 0) return SourceEvent::Idle;
  }
  if (got < 0) return fail(std::string("capture failed: ") + pcap_geterr(handle_));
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
  if (pcap_stats(handle_, &stats) != 0) return 0;
  return stats.ps_drop;
}

}  // namespace ixsentry::quarantine
