// The report record that carries one captured frame from a capture session to
// the collector, and on to the receiving service.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/bounded_queue.h"
#include "decoder/frame_decoder.h"  // MACAddress
#include "wire/labels.h"

namespace ixsentry {

// A point in time as seconds since the Unix epoch plus nanoseconds within the
// second, with the zone offset it is to be shown in. Capture timestamps are
// always UTC (offset 0).
struct CaptureTime {
  int64_t unixSeconds = 0;
  uint32_t nanoseconds = 0;      // below 1,000,000,000
  int32_t utcOffsetSeconds = 0;  // east of UTC positive

  friend bool operator==(const CaptureTime&, const CaptureTime&) = default;
};

// Immutable bytes shared between every copy of a record (the frame buffer).
// Distinguishes an absent value (never set) from an empty one, because the
// JSON form writes them differently.
class SharedBytes {
 public:
  SharedBytes() = default;  // absent

  // A fresh buffer of `size` bytes for the caller to fill through `writable`
  // before the value is shared with anyone (one allocation).
  static SharedBytes allocate(size_t size, uint8_t*& writable) {
    SharedBytes bytes;
    auto buffer = std::make_shared_for_overwrite<uint8_t[]>(size == 0 ? 1 : size);
    writable = buffer.get();
    bytes.data_ = std::move(buffer);
    bytes.size_ = size;
    return bytes;
  }

  static SharedBytes copyOf(std::span<const uint8_t> source) {
    uint8_t* out = nullptr;
    SharedBytes bytes = allocate(source.size(), out);
    if (!source.empty()) std::copy(source.begin(), source.end(), out);
    return bytes;
  }

  bool present() const { return data_ != nullptr; }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  std::span<const uint8_t> span() const { return {data_.get(), size_}; }

 private:
  std::shared_ptr<const uint8_t[]> data_;
  size_t size_ = 0;
};

// The capturing interface's addresses, built once per capture session and
// shared by every record of that session. Null means absent.
using SharedAddressList = std::shared_ptr<const std::vector<std::string>>;

// Inside the daemon the MAC stays six bytes and the label one byte from the
// decoder on: the JSON writer makes the texts, so a record costs no string
// and the minute's batch and its per-(MAC, label) counts take both as they
// are.
struct BadPacket {
  MACAddress SourceMAC{};                // the frame's source address
  Label TypeOfBad = Label::Unknown;      // a rule's label, or Label::Unknown
  SharedBytes FullPacket;                // the whole captured frame
  CaptureTime TimeDetected;              // the pcap record's timestamp (UTC)
  SharedAddressList InterfaceAddresses;  // "192.0.2.10/24", "2001:db8::10/64"
  int64_t InterfacePDBixID = 0;          // exchange LAN id in unknown samples, else 0
};

// The known-bad queue (producers wait while it is full) and the unknown queue
// (offers of ordinary samples never wait and a full queue drops them; replies
// to the experiment hosts wait) carry records by value.
using BadPacketQueue = BoundedQueue<BadPacket>;
inline constexpr size_t knownBadQueueCapacity = 10;
inline constexpr size_t unknownQueueCapacity = 100;

}  // namespace ixsentry
