// How the daemon stamps an unknown sample in its pcap batch: the exchange LAN
// id rides in the microseconds field, because the pcap record has no other
// field that could carry it. The receiver reads the id back from there.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace ixsentry {

// Seconds and microseconds of an unknown sample's pcap record.
struct SampleTimestamp {
  int64_t seconds = 0;
  uint32_t microseconds = 0;
};

// The timestamp an unknown sample is written with (`unknownSampleTimestamp`): the
// current second, rebuilt from its local calendar fields with a sub-second
// part of `interfacePDBixID` microseconds. Ids of a million or more carry
// whole seconds forward, negative ones borrow.
SampleTimestamp unknownSampleTimestamp(std::chrono::system_clock::time_point now, int64_t interfacePDBixID);

// The exchange LAN id an unknown sample's record carries in its microseconds
// field; nullopt for a field of a second or more, which names no exchange.
inline std::optional<int64_t> sampleExchangeId(uint32_t microsecondsField) {
  if (microsecondsField >= 1'000'000) return std::nullopt;
  return microsecondsField;
}

}  // namespace ixsentry
