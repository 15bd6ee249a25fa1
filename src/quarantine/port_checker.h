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

#include "quarantine/check_names.h"
#include "quarantine/member.h"
#include "quarantine/profile.h"
#include "rules/frame_inspector.h"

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
  struct Finding {
    Check check;
    std::string reason;
  };
  // The first check the frame breaks; its reason is worded only while
  // withReason_ is set.
  std::optional<Finding> firstBroken(std::span<const uint8_t> frame);
  template <typename Words>
  Finding found(Check check, Words&& words) const {
    return withReason_ ? Finding{check, words()} : Finding{check, {}};
  }
  bool withReason_ = true;
  bool applies(Check check) const { return profile_.severity(check) != Severity::Off; }

  Profile profile_;
  Member member_;
  std::optional<ProbeTargets> probe_;
  FrameInspector inspector_;
  std::vector<uint8_t> untagged_;
  std::array<CheckResult, checkCount> results_;
  uint64_t frames_ = 0;
  CaptureTime firstFrame_;
  CaptureTime lastFrame_;
};

// One line on what a frame is: its tags, addresses and protocol.
std::string describeFrame(std::span<const uint8_t> frame);

}  // namespace ixsentry::quarantine
