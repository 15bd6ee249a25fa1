// Tests every frame a port sends against the checks, in their order, and
// keeps per check the count, the first and last time and a few examples.
// A frame counts under the first check it breaks only; a check set to off is
// not applied, so its frames fall through to the checks after it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "decoder/frame_decoder.h"
#include "pcap/classic_pcap.h"
#include "quarantine/check_names.h"
#include "quarantine/member.h"
#include "quarantine/profile.h"
#include "rules/experiment_hosts.h"
#include "wire/labels.h"

namespace ixsentry::quarantine {

inline constexpr size_t examplesPerCheck = 10;

// The addresses the proxy-ARP probe asks for: none of them is the member's,
// so an answer from the member's MAC is an answer on someone else's behalf.
struct ProbeTargets {
  std::vector<IPv4Address> ipv4;
  std::vector<IPv6Address> ipv6;
};

struct ExampleFrame {
  uint64_t index = 0;  // 1-based position among the frames checked
  CaptureInfo info;
  std::vector<uint8_t> bytes;
  std::string reason;   // why the frame breaks the check
  std::string summary;  // what the frame is
};

struct CheckResult {
  Check check = Check::VLANTag;
  Severity severity = Severity::Fail;
  Verdict verdict = Verdict::Pass;
  uint64_t count = 0;
  CaptureTime first;  // meaningful when count > 0
  CaptureTime last;
  std::vector<ExampleFrame> examples;
};

class PortChecker {
 public:
  // Without probe targets the proxy-ARP check reports "not run".
  PortChecker(Profile profile, Member member, std::optional<ProbeTargets> probe = std::nullopt);

  // Tests one frame; gives the check it broke, if any.
  std::optional<Check> add(std::span<const uint8_t> frame, const CaptureInfo& info);

  // The outcome of every check in check order, verdicts filled in.
  std::array<CheckResult, checkCount> results() const;
  Verdict verdict() const;
  uint64_t frames() const { return frames_; }
  // The time of the first and last frame checked; meaningful when frames() > 0.
  const CaptureTime& firstFrameTime() const { return firstFrame_; }
  const CaptureTime& lastFrameTime() const { return lastFrame_; }

  const Profile& profile() const { return profile_; }
  const Member& member() const { return member_; }
  bool probing() const { return probe_.has_value(); }

 private:
  // The first check the frame breaks, if any. Only a frame kept as an
  // example needs the words for why: they go to `reason` when it is given.
  std::optional<Check> firstBroken(std::span<const uint8_t> frame, std::string* reason);
  template <typename Words>
  static Check found(Check check, std::string* reason, Words&& words) {
    if (reason != nullptr) *reason = words();
    return check;
  }
  bool applies(Check check) const { return applies_[static_cast<size_t>(check)]; }
  bool ownsSourceMAC(std::span<const uint8_t> frame) const;
  // Whether the rule table reports the frame decoded last; its labels are
  // left in labels_.
  bool denyListed();

  Profile profile_;
  Member member_;
  std::optional<ProbeTargets> probe_;
  // Worked out once from the profile and the member, asked for every frame.
  std::array<bool, checkCount> applies_{};
  std::vector<uint64_t> macKeys_;  // the member's MACs as numbers
  FrameDecoder decoder_;
  ExperimentHosts experimentHosts_;
  std::vector<Label> labels_;
  std::vector<uint8_t> untagged_;
  std::array<CheckResult, checkCount> results_;
  uint64_t frames_ = 0;
  CaptureTime firstFrame_;
  CaptureTime lastFrame_;
};

// One line on what a frame is: its tags, addresses and protocol.
std::string describeFrame(std::span<const uint8_t> frame);

}  // namespace ixsentry::quarantine
