// A minute's known-bad records in the compact form they wait in for upload.
//
// A storm can put hundreds of thousands of records into one minute, so each
// is kept as a fixed 20-byte header followed by its frame bytes, packed into
// large blocks: the MAC as six bytes and the label as its one byte, both as
// the record carries them, the interface address list as an index into a
// small table of the batch, the capture time as one integer of nanoseconds. What a record costs beyond its frame is the
// header and its share of a block's unused tail, instead of several allocations and strings per record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "wire/bad_packet.h"

namespace ixsentry {

// One record read back from a batch. Its views point into the batch.
struct ReportView {
  MACAddress mac{};
  Label label = Label::Unknown;
  std::optional<std::span<const uint8_t>> frame;  // nullopt: absent
  CaptureTime time;
  const SharedAddressList* addresses = nullptr;  // the shared list (may hold null)
};

class ReportBatch {
 public:
  // Bytes of a full-grown block. Frames longer than a block get a block of
  // their own.
  static constexpr size_t blockBytes = 64 * 1024;
  static constexpr size_t firstBlockBytes = 2 * 1024;
  static constexpr size_t headerBytes = 20;

  ReportBatch() = default;
  ReportBatch(ReportBatch&&) noexcept = default;
  ReportBatch& operator=(ReportBatch&&) noexcept = default;

  // What the record would add to bytes() when appended now.
  size_t costOf(const BadPacket& record) const;

  // Appends a copy of the record. Fails, appending nothing, for a record the
  // compact form cannot hold: a label outside the label table, a time before
  // 1970 or after 2262, a zone offset, an exchange id, or more than 255
  // distinct address lists in one batch. The daemon builds no such record.
  Result<void> append(const BadPacket& record);

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Heap bytes held: blocks and tables.
  size_t bytes() const { return bytes_; }

  // Gives back the unused tail of the last block, once no record will be
  // added: a finished minute then holds little more than its records.
  void shrinkToFit();

  // Calls `visit` for every record, in the order appended.
  void forEach(const std::function<void(const ReportView&)>& visit) const;

  // Writes the records as JSON bodies in the batch form, each a complete
  // array of whole records of at most `maxBodyBytes` (a record longer than
  // that alone goes in a body of its own), and hands each body with its
  // record count to `deliver` as soon as it is written; only one body exists
  // at a time. Stops early when `deliver` returns false. One body holding all
  // records is byte for byte what marshalBadPackets writes for them.
  Result<void> writeJSONBodies(size_t maxBodyBytes,
                               const std::function<bool(std::string_view body, size_t records)>& deliver) const;

  // The records as BadPacket values (for tests and tools).
  std::vector<BadPacket> toBadPackets() const;

 private:
  struct Block {
    std::unique_ptr<uint8_t[]> bytes;
    size_t capacity = 0;
    size_t used = 0;
  };
  std::optional<uint8_t> addressListIndex(const SharedAddressList& addresses);
  size_t nextBlockBytes(size_t need) const;
  template <typename Visit>
  void walk(Visit&& visit) const;

  std::vector<Block> blocks_;
  std::vector<SharedAddressList> addressLists_;
  size_t count_ = 0;
  size_t bytes_ = 0;
};

}  // namespace ixsentry
