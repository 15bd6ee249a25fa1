#include "wire/sample_timestamp.h"

namespace ixsentry {

namespace {
constexpr int64_t microsecondsPerSecond = 1'000'000;
}  // namespace

SampleTimestamp unknownSampleTimestamp(std::chrono::system_clock::time_point now, int64_t interfacePDBixID) {
  // Rebuilding the current local calendar second gives back that same second
  // (in the hour that repeats when summer time ends we keep the instant we
  // are in), so the rebuild reduces to whole-second arithmetic. The id is
  // split with a floor division so the microseconds are never negative.
  int64_t second = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  int64_t carriedSeconds = interfacePDBixID / microsecondsPerSecond;
  int64_t microseconds = interfacePDBixID % microsecondsPerSecond;
  if (microseconds < 0) {
    microseconds += microsecondsPerSecond;
    carriedSeconds -= 1;
  }
  return {second + carriedSeconds, static_cast<uint32_t>(microseconds)};
}

}  // namespace ixsentry
