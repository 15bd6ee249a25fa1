// The request header beside a known-bad batch that counts what a storm kept
// out of it: records the daemon saw in that minute but did not send, because
// a (source MAC, label) pair passed its per-minute cap or the batches passed
// their memory budget. The body stays the plain batch form, so a receiver
// that does not know the header reads the batch as before.
#pragma once

#include <cstdint>

namespace ixsentry {

inline constexpr const char* withheldHeader = "X-Ixsentry-Withheld";
// The largest count the receiver takes in that header. A daemon carries the
// counts of batches it had to drop into its next header, so one header may
// honestly cover a long outage in a storm; past this it cannot be honest.
inline constexpr int64_t mostWithheldRecords = 1'000'000'000'000;

}  // namespace ixsentry
