// ixsentry-arpnd --read: the observation of a capture file, minute by
// minute as the sensor would have sent it, judged against the member export
// as the receiver judges it, with the findings printed as JSON lines.
#pragma once

#include <string>
#include <vector>

#include "arpnd/arpnd_options.h"
#include "neighbours/judgement.h"

namespace ixsentry::arpnd {

inline constexpr int exitNothingFound = 0;
inline constexpr int exitFailure = 1;
inline constexpr int exitFindings = 3;

// One finding as a JSON object on one line: label, mac, address (null for
// a storm, which is a MAC's), member_asn, other_macs and count.
std::string findingLine(const neighbours::Finding& finding);

// Runs --read; prints findings to `outFd` and complaints to `errorFd`.
int runOffline(const ArpndOptions& options, int outFd, int errorFd);

}  // namespace ixsentry::arpnd
