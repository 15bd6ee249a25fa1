// The fixed table of rules that tells protocols with no business on an
// exchange LAN from the rest, applied to one decoded frame. It only decides:
// building records, counting and sampling belong to the caller (the daemon's
// classifier, or the offline inspection tool), so the walk is the same for
// both and allocates nothing.
#pragma once

#include <memory>
#include <type_traits>

#include "decoder/frame_decoder.h"
#include "rules/experiment_hosts.h"
#include "wire/labels.h"

namespace ixsentry {

// ff02::1, the IPv6 all-nodes multicast address.
inline constexpr IPv6Address IPv6AllNodes = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};

// What the walk found out about one frame besides the labels it reported.
struct FrameVerdict {
  // Some rule matched, reporting or identify-only.
  bool identified = false;
  // An ICMP or ICMPv6 packet addressed to an experiment host.
  bool experimentPacket = false;
};

// Where the walk sends the label of each reporting rule that matches. It
// refers to a callable owned by the caller (no copy, no allocation), so it
// must not outlive that callable. Labels are places in wire/'s label table;
// labelText gives their text.
class ReportSink {
 public:
  template <typename Callback>
  requires(std::is_invocable_v<Callback&, Label> && !std::is_same_v<std::remove_cvref_t<Callback>, ReportSink>)
      ReportSink(Callback& callback)  // NOLINT: implicit on purpose, call sites pass lambdas
      : target_(const_cast<void*>(static_cast<const void*>(std::addressof(callback)))),
        invoke_([](void* target, Label label) { (*static_cast<Callback*>(target))(label); }) {}

  void operator()(Label label) const { invoke_(target_, label); }

 private:
  void* target_;
  void (*invoke_)(void* target, Label label);
};

// Walks the layers of the frame that `decoder` decoded last, in order, and
// tests each against the rule table. Calls `onReport` once per matching
// reporting rule, in walk order and within a layer in table order; a layer
// kind listed twice is tested twice. An experiment packet ends the walk before
// the next layer. Use it only after a decode that did not end in an error:
// such a frame is not to be judged at all.
FrameVerdict matchRules(const FrameDecoder& decoder, const ExperimentHosts& experimentHosts, ReportSink onReport);

}  // namespace ixsentry
