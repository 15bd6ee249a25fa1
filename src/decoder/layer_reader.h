// Checked reads of one layer's bytes. A layer decoder sees two lengths: the
// bytes handed to it (`available`, which a length field of an outer header may
// have cut short) and the bytes from its first byte to the end of the captured
// frame (`remainder`, never cut). Single bytes must lie within the available
// bytes; multi-byte fields only within the frame, so a header that runs into
// Ethernet padding is still read from the padding; a payload or option may
// not start behind the bytes it is cut from.
//
// A failed check records its failure in the decode's report and returns false;
// the layer decoder then returns at once, so fields stored before the failing
// read stay stored and the later ones keep their old values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "decoder/decode_error.h"

namespace ixsentry {

// What one decode reports besides its layer records: the failure that ended
// it, if any, and whether some length field announced more bytes than the
// frame holds.
struct DecodeReport {
  DecodeError& error;
  bool& truncated;

  // Records the failure; see DecodeError::set. Returns false so that a
  // decoder can `return report.fail(...)`.
  template <typename... Args>
  bool fail(std::string_view format, const Args&... args) {
    error.set(format, args...);
    return false;
  }

  // The three bounds failures, with the numbers of the failed check.
  [[gnu::cold]] bool indexFailure(size_t index, size_t length) {
    return fail("panic: runtime error: index out of range [%v] with length %v", index, length);
  }
  [[gnu::cold]] bool fieldFailure(size_t end, size_t capacity) {
    return fail("panic: runtime error: slice bounds out of range [:%v] with capacity %v", end, capacity);
  }
  [[gnu::cold]] bool startFailure(size_t start, size_t available) {
    return fail("panic: runtime error: slice bounds out of range [%v:%v]", start, available);
  }
};

class LayerReader {
 public:
  LayerReader(const uint8_t* start, size_t available, size_t remainder, DecodeReport& report)
      : start_(start), available_(available), remainder_(remainder), report_(&report) {}

  const uint8_t* data() const { return start_; }
  size_t available() const { return available_; }
  size_t remainder() const { return remainder_; }
  DecodeReport& report() const { return *report_; }

  // The single byte at `index`, within the available bytes.
  bool byte(size_t index, uint8_t& out) const {
    if (index >= available_) return report_->indexFailure(index, available_);
    out = start_[index];
    return true;
  }

  // A field that ends at `end` (its last byte + 1), within the frame.
  bool field(size_t end) const {
    if (end > remainder_) return report_->fieldFailure(end, remainder_);
    return true;
  }

  // A payload or option starting at `start` of the `available` bytes it is
  // cut from.
  bool startAt(size_t start, size_t available) const {
    if (start > available) return report_->startFailure(start, available);
    return true;
  }

  bool be16(size_t offset, uint16_t& out) const {
    if (!field(offset + 2)) return false;
    out = static_cast<uint16_t>(start_[offset] << 8 | start_[offset + 1]);
    return true;
  }

  bool be32(size_t offset, uint32_t& out) const {
    if (!field(offset + 4)) return false;
    out = static_cast<uint32_t>(start_[offset]) << 24 | static_cast<uint32_t>(start_[offset + 1]) << 16 |
          static_cast<uint32_t>(start_[offset + 2]) << 8 | static_cast<uint32_t>(start_[offset + 3]);
    return true;
  }

  template <size_t N>
  bool copy(size_t offset, std::array<uint8_t, N>& out) const {
    if (!field(offset + N)) return false;
    std::memcpy(out.data(), start_ + offset, N);
    return true;
  }

  // Bytes [from, to) of the frame as seen from this layer; the caller has
  // checked that `to` lies within the frame.
  std::span<const uint8_t> bytes(size_t from, size_t to) const { return {start_ + from, to - from}; }

  // The reader of a part that starts at `offset` (within the frame) and is
  // handed `available` bytes; its frame remainder runs on to the frame's end.
  LayerReader at(size_t offset, size_t available) const {
    return LayerReader(start_ + offset, available, remainder_ - offset, *report_);
  }

 private:
  const uint8_t* start_;
  size_t available_;
  size_t remainder_;
  DecodeReport* report_;
};

}  // namespace ixsentry
