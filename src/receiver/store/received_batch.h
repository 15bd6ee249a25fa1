// What the receiver takes from one POST: the frames of a batch, each with the
// exchange LAN it was seen on, ready to be stored in one transaction.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wire/bad_packet.h"

namespace ixsentry::receiver {

enum class BatchKind : uint8_t {
  KnownBad,  // JSON report records, posted every minute
  Unknown,   // pcap file of sampled unknown frames
};

// "known-bad" / "unknown": the text stored in the database and shown in the
// API and the metrics.
const char* batchKindName(BatchKind kind);

// A frame's bytes as a batch carries them: its own (decoded from a JSON
// batch), or where they lie in the upload's body (a pcap file's records,
// taken in place), which the request keeps until its batch is stored. A pcap
// batch is then no second copy of its body: a largest upload would
// otherwise hold 64 MiB twice while it is parsed and stored.
class FrameBytes {
 public:
  using value_type = uint8_t;
  using const_iterator = const uint8_t*;
  using iterator = const_iterator;

  FrameBytes() = default;
  // Bytes of its own.
  FrameBytes(std::vector<uint8_t> owned) : owned_(std::move(owned)) {}  // NOLINT(google-explicit-constructor)
  // Bytes that lie elsewhere, which the caller keeps while this is used.
  static FrameBytes inPlace(std::span<const uint8_t> bytes) {
    FrameBytes frame;
    frame.inPlace_ = bytes;
    frame.isInPlace_ = true;
    return frame;
  }

  const uint8_t* data() const { return isInPlace_ ? inPlace_.data() : owned_.data(); }
  size_t size() const { return isInPlace_ ? inPlace_.size() : owned_.size(); }
  bool empty() const { return size() == 0; }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + size(); }
  uint8_t operator[](size_t at) const { return data()[at]; }
  std::span<const uint8_t> span() const { return {data(), size()}; }

  friend bool operator==(const FrameBytes& a, const FrameBytes& b) { return std::ranges::equal(a, b); }
  friend bool operator==(const FrameBytes& a, const std::vector<uint8_t>& b) { return std::ranges::equal(a, b); }

 private:
  std::vector<uint8_t> owned_;
  std::span<const uint8_t> inPlace_;
  bool isInPlace_ = false;
};

// A frame's interface addresses ("192.0.2.10/24"). A daemon sends the same
// list with every record of a capture session, so the frames of a batch
// share one list each rather than each holding its own copy: ten thousand
// copies would cost as much memory as the frames' bytes.
class AddressList {
 public:
  AddressList() = default;
  AddressList(std::vector<std::string> addresses)  // NOLINT(google-explicit-constructor)
      : list_(addresses.empty() ? nullptr : std::make_shared<const std::vector<std::string>>(std::move(addresses))) {}
  AddressList(std::initializer_list<std::string> addresses) : AddressList(std::vector<std::string>(addresses)) {}

  const std::vector<std::string>& get() const { return list_ ? *list_ : none(); }
  operator const std::vector<std::string>&() const { return get(); }  // NOLINT(google-explicit-constructor)
  bool empty() const { return get().empty(); }
  size_t size() const { return get().size(); }
  auto begin() const { return get().begin(); }
  auto end() const { return get().end(); }

  friend bool operator==(const AddressList& a, const AddressList& b) { return a.get() == b.get(); }
  friend bool operator==(const AddressList& a, const std::vector<std::string>& b) { return a.get() == b; }

 private:
  static const std::vector<std::string>& none() {
    static const std::vector<std::string> empty;
    return empty;
  }

  std::shared_ptr<const std::vector<std::string>> list_;
};

struct ReceivedFrame {
  int64_t exchangeId = 0;          // PeeringDB exchange LAN id; 0 when none is known
  std::string sourceMAC;           // "aa:bb:cc:dd:ee:ff"
  std::string label;               // rule label, or "unknown"
  FrameBytes frame;                // the whole frame from the Ethernet header on
  CaptureTime captured;            // UTC
  AddressList interfaceAddresses;  // empty for unknown samples
  // The member the export gave the MAC on arrival; kept in the history, and
  // what an incident is about.
  std::optional<int64_t> memberAsn;
  std::string memberName;
};

struct ReceivedBatch {
  BatchKind kind = BatchKind::KnownBad;
  std::string sender;      // the posting daemon's address
  int64_t receivedAt = 0;  // Unix seconds
  std::vector<ReceivedFrame> frames;
  // Records the daemon counted but did not send during a storm (its per-pair
  // cap or memory budget), from the request's X-Ixsentry-Withheld header.
  int64_t withheld = 0;
  // The SHA-256 of the body as posted, in hex: a daemon posts the same bytes
  // again when it did not see the answer, and a body stored before is not
  // stored again. Empty: not checked.
  std::string bodyDigest;
};

}  // namespace ixsentry::receiver
