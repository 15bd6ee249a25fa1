// The request header beside a known-bad batch that counts what a storm kept
// out of it: records the daemon saw in that minute but did not send, because
// a (source MAC, label) pair passed its per-minute cap or the batches passed
// their memory budget. The body stays the plain batch form, so a receiver
// that does not know the header reads the batch as before.
#pragma once

namespace ixsentry {

inline constexpr const char* withheldHeader = "X-Ixsentry-Withheld";

}  // namespace ixsentry
