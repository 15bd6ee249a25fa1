/*
 * Packs records into a chain of byte blocks and reads them back as views, JSON bodies or full
 * records. append() checks everything the compact header cannot express before it writes, so the
 * readers need no checks of their own. They all go through walk(), which steps from header to
 * header by the stored frame length. Appending, costOf() and nextBlockBytes() share one sizing
 * rule, and bytes_ is adjusted wherever blocks are added or shrunk.
 */
#include "upload/report_batch.h"

#include <algorithm>
#include <cstring>

#include "wire/json_form.h"

namespace ixsentry {
namespace {

constexpr int64_t nanosPerSecond = 1'000'000'000;
// Frame length of a record whose frame is absent (distinct from empty).
constexpr uint32_t absentFrame = 0xffffffff;

// The header as stored, unaligned, read and written through memcpy.
struct RecordHeader {
  int64_t timeNanos;
  uint8_t mac[6];
  uint8_t label;
  uint8_t addresses;
  uint32_t frameLength;
};

// Fields are copied one by one because the struct has padding: its members add up to 8 + 6 + 1 + 1
// + 4 = 20 bytes, which is headerBytes, while its size is rounded up for alignment. Offsets here
// and in loadHeader() must change together.
void storeHeader(uint8_t* at, const RecordHeader& header) {
  std::memcpy(at, &header.timeNanos, 8);
  std::memcpy(at + 8, header.mac, 6);
  at[14] = header.label;
  at[15] = header.addresses;
  std::memcpy(at + 16, &header.frameLength, 4);
}

RecordHeader loadHeader(const uint8_t* at) {
  RecordHeader header;
  std::memcpy(&header.timeNanos, at, 8);
  std::memcpy(header.mac, at + 8, 6);
  header.label = at[14];
  header.addresses = at[15];
  std::memcpy(&header.frameLength, at + 16, 4);
  return header;
}

// Absent and empty frames both take no bytes; the frame length in the header tells them apart.
size_t frameBytesOf(const BadPacket& record) { return record.FullPacket.present() ? record.FullPacket.size() : 0; }

}  // namespace

size_t ReportBatch::costOf(const BadPacket& record) const {
  const size_t need = headerBytes + frameBytesOf(record);
  if (!blocks_.empty() && blocks_.back().capacity - blocks_.back().used >= need) return 0;
  return nextBlockBytes(need) + sizeof(Block);
}

size_t ReportBatch::nextBlockBytes(size_t need) const {
  // Blocks double from a small first one, so that a quiet minute of a few
  // records holds a few kilobytes, not a whole block.
  const size_t grown = blocks_.empty() ? firstBlockBytes : std::min(blockBytes, blocks_.back().capacity * 2);
  // Capacities run 2048, 4096 and so on up to 65536 and then stay there. A record needing 70000
  // bytes gets a block of exactly that size, and the one after it is back at 65536.
  return std::max(grown, need);
}

std::optional<uint8_t> ReportBatch::addressListIndex(const SharedAddressList& addresses) {
  // A capture session shares one list among all its records, so the pointer
  // finds it nearly always; equal contents from a restarted session too.
  for (size_t i = 0; i < addressLists_.size(); ++i) {
    // Also matches a null list with a null entry, which the content comparison below has to skip.
    if (addressLists_[i] == addresses) return static_cast<uint8_t>(i);
  }
  for (size_t i = 0; i < addressLists_.size(); ++i) {
    if (addressLists_[i] && addresses && *addressLists_[i] == *addresses) return static_cast<uint8_t>(i);
  }
  if (addressLists_.size() >= 255) return std::nullopt;
  addressLists_.push_back(addresses);
  bytes_ += sizeof(SharedAddressList);
  return static_cast<uint8_t>(addressLists_.size() - 1);
}

Result<void> ReportBatch::append(const BadPacket& record) {
  const auto label = static_cast<uint8_t>(record.TypeOfBad);
  if (!isLabel(label)) return fail("a label outside the label table");
  const CaptureTime& time = record.TimeDetected;
  // Keeps the nanosecond sum within int64: the largest accepted second is 9223372034, and adding
  // 999999999 ns still fits. Refusing negative seconds lets walk() split the value again with
  // plain division and remainder.
  if (time.unixSeconds < 0 || time.unixSeconds >= INT64_MAX / nanosPerSecond - 1 ||
      time.nanoseconds >= nanosPerSecond || time.utcOffsetSeconds != 0) {
    return fail("capture time out of range");
  }
  if (record.InterfacePDBixID != 0) return fail("a known-bad record carries no exchange id");
  if (record.FullPacket.present() && record.FullPacket.size() >= absentFrame) return fail("frame too long");
  // Comes after the other checks because it may add to the table; a record refused above leaves no
  // list behind.
  std::optional<uint8_t> addresses = addressListIndex(record.InterfaceAddresses);
  if (!addresses) return fail("too many interface address lists in one batch");

  const size_t frameBytes = frameBytesOf(record);
  const size_t need = headerBytes + frameBytes;
  // A record is never split across blocks, which walk() relies on, so what is left of the previous
  // block stays unused.
  if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < need) {
    Block block;
    block.capacity = nextBlockBytes(need);
    block.bytes = std::make_unique_for_overwrite<uint8_t[]>(block.capacity);
    // The vector may reallocate to hold more Block entries than needed, so the growth of its
    // capacity is counted, not one entry.
    const size_t before = blocks_.capacity();
    blocks_.push_back(std::move(block));
    bytes_ += blocks_.back().capacity + (blocks_.capacity() - before) * sizeof(Block);
  }
  Block& block = blocks_.back();
  uint8_t* at = block.bytes.get() + block.used;
  RecordHeader header{};
  header.timeNanos = time.unixSeconds * nanosPerSecond + time.nanoseconds;
  std::memcpy(header.mac, record.SourceMAC.data(), 6);
  header.label = label;
  header.addresses = *addresses;
  header.frameLength = record.FullPacket.present() ? static_cast<uint32_t>(frameBytes) : absentFrame;
  storeHeader(at, header);
  if (frameBytes > 0) std::memcpy(at + headerBytes, record.FullPacket.data(), frameBytes);
  block.used += need;
  ++count_;
  return {};
}

void ReportBatch::shrinkToFit() {
  if (blocks_.empty() || blocks_.back().used == blocks_.back().capacity) return;
  Block& last = blocks_.back();
  auto fitted = std::make_unique_for_overwrite<uint8_t[]>(last.used == 0 ? 1 : last.used);
  std::memcpy(fitted.get(), last.bytes.get(), last.used);
  bytes_ -= last.capacity - last.used;
  last.bytes = std::move(fitted);
  // With capacity equal to used, a later append() would find no room and open a new block.
  last.capacity = last.used;
}

template <typename Visit>
void ReportBatch::walk(Visit&& visit) const {
  for (const Block& block : blocks_) {
    size_t at = 0;
    while (at < block.used) {
      const uint8_t* start = block.bytes.get() + at;
      RecordHeader header = loadHeader(start);
      ReportView view;
      std::memcpy(view.mac.data(), header.mac, 6);
      view.label = static_cast<Label>(header.label);
      // The absent marker must become 0 here, or the step to the next record would jump by
      // 0xffffffff bytes.
      const size_t frameBytes = header.frameLength == absentFrame ? 0 : header.frameLength;
      if (header.frameLength != absentFrame) view.frame = std::span<const uint8_t>(start + headerBytes, frameBytes);
      view.time =
          CaptureTime{header.timeNanos / nanosPerSecond, static_cast<uint32_t>(header.timeNanos % nanosPerSecond), 0};
      // Points into the table of lists, so a view must not be kept across an append(), which may
      // move the table.
      view.addresses = &addressLists_[header.addresses];
      visit(view);
      at += headerBytes + frameBytes;
    }
  }
}

void ReportBatch::forEach(const std::function<void(const ReportView&)>& visit) const { walk(visit); }

Result<void> ReportBatch::writeJSONBodies(
    size_t maxBodyBytes, const std::function<bool(std::string_view body, size_t records)>& deliver) const {
  std::string body;
  size_t records = 0;
  bool stopped = false;
  std::optional<Error> failed;
  auto finishBody = [&] {
    body.push_back(']');
    // The body is cleared right after this call, so deliver must use or copy the text before it
    // returns.
    if (!deliver(body, records)) stopped = true;
    body.clear();
    records = 0;
  };
  walk([&](const ReportView& view) {
    // walk() cannot be broken off, so after a stop or an error the remaining visits return at
    // once.
    if (stopped || failed) return;
    BadPacketFields fields;
    fields.sourceMAC = view.mac;
    fields.typeOfBad = view.label;
    fields.fullPacket = view.frame;
    fields.timeDetected = view.time;
    fields.interfaceAddresses = view.addresses->get();
    // True for the first record only, as later bodies are opened in the overflow branch below. The
    // reservation is a guess from that one record, capped at the body limit.
    if (body.empty()) {
      body.reserve(std::min(maxBodyBytes, estimatedBadPacketJSONLength(fields) * (count_ - records) + 2));
      body.push_back('[');
    }
    // Taken before the comma, so that cutting back removes comma and record together. With a limit
    // of 100, a body of 90 that grows to 121 is cut to 90, closed at 91 and delivered; the record
    // is then written again after a new bracket.
    const size_t before = body.size();
    if (records > 0) body.push_back(',');
    if (Result<void> written = appendBadPacketJSON(body, fields); !written) {
      failed = written.error();
      return;
    }
    // The closing bracket must still fit; a record that does not fit after
    // others opens the next body.
    if (body.size() + 1 > maxBodyBytes && records > 0) {
      body.resize(before);
      finishBody();
      if (stopped) return;
      body.push_back('[');
      if (Result<void> written = appendBadPacketJSON(body, fields); !written) {
        failed = written.error();
        return;
      }
    }
    ++records;
  });
  // Checked before the last body is closed, so a body interrupted by an error is not delivered;
  // bodies handed over earlier stay delivered.
  if (failed) return std::unexpected(*failed);
  // An empty batch delivers nothing, not even an empty array.
  if (!stopped && records > 0) finishBody();
  return {};
}

std::vector<BadPacket> ReportBatch::toBadPackets() const {
  std::vector<BadPacket> out;
  out.reserve(count_);
  walk([&](const ReportView& view) {
    BadPacket record;
    record.SourceMAC = view.mac;
    record.TypeOfBad = view.label;
    // The frame is copied, so the result does not depend on the batch's blocks; an absent frame
    // stays absent.
    if (view.frame) record.FullPacket = SharedBytes::copyOf(*view.frame);
    record.TimeDetected = view.time;
    record.InterfaceAddresses = *view.addresses;
    out.push_back(std::move(record));
  });
  return out;
}

}  // namespace ixsentry
