#include "receiver/ingest/batch_parser.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <optional>
#include <span>

#include "decoder/mac_text.h"
#include "exchanges/exchange_table.h"
#include "pcap/pcap_reader.h"
#include "wire/labels.h"
#include "wire/sample_timestamp.h"

namespace ixsentry::receiver {

namespace {

constexpr size_t ethernetHeaderSize = 14;

std::unexpected<BatchRejection> refuse(RejectionCode code, std::string reason) {
  return std::unexpected<BatchRejection>(BatchRejection{code, std::move(reason)});
}

RejectionCode rejectionCodeOf(WireRejectionCode code) {
  switch (code) {
    case WireRejectionCode::Malformed: return RejectionCode::Malformed;
    case WireRejectionCode::InvalidRecord: return RejectionCode::InvalidRecord;
    case WireRejectionCode::TooLarge: return RejectionCode::TooLarge;
    case WireRejectionCode::Internal: return RejectionCode::Internal;
  }
  return RejectionCode::Internal;
}

// Each interface address list met in one batch, once, with its exchange.
// Looking an exchange up walks the whole exchange table, while a daemon
// sends the same list with every record of a capture session, so a batch
// repeats a handful of lists: the frames that repeat one share it.
class ExchangeAttribution {
 public:
  // Gives `frame` the list `addresses` (moved from) and its exchange.
  void attribute(ReceivedFrame& frame, std::vector<std::string>& addresses) {
    // Most often the list of the record before.
    if (last_ == known_.end() || last_->first != addresses) {
      last_ = known_.find(addresses);
      if (last_ == known_.end()) {
        const int64_t exchange = exchangeOfAddresses(addresses);
        AddressList shared(std::move(addresses));
        last_ = known_.emplace(shared.get(), Known{shared, exchange}).first;
      }
    }
    frame.interfaceAddresses = last_->second.list;
    frame.exchangeId = last_->second.exchange;
  }

 private:
  struct Known {
    AddressList list;
    int64_t exchange;
  };
  std::map<std::vector<std::string>, Known> known_;
  std::map<std::vector<std::string>, Known>::iterator last_ = known_.end();
};

}  // namespace

// ---- JSON batch ------------------------------------------------------------

namespace {

// No record of the JSON form is shorter (its six member names alone take
// 80 bytes): a body holds at most its size over this many records.
constexpr size_t shortestRecordText = 150;

}  // namespace

namespace {

// Reads the body (over itself when `writable`) a chunk at a time.
std::optional<BatchRejection> readChunks(std::string_view body, char* writable, size_t allocated, size_t chunkRecords,
                                         const std::function<void(std::vector<ReceivedFrame>&)>& take,
                                         std::vector<ReceivedFrame> chunk = {}) {
  chunk.clear();
  // Room for every record the chunk may get, taken at once: memory not yet
  // written costs nothing, while growing would hold the old records and
  // their copies side by side. Rounded up to a power of two, so that a list
  // kept from an earlier batch serves the batches of about the same size.
  chunk.reserve(std::bit_ceil(std::min(chunkRecords, body.size() / shortestRecordText + 1)));
  ExchangeAttribution attribution;
  const auto read = [&](ReadBadPacket& record) {
    ReceivedFrame& frame = chunk.emplace_back();
    frame.sourceMAC = std::move(record.sourceMAC);
    frame.label = std::move(record.label);
    frame.frame =
        record.frameInBody.empty() ? FrameBytes(std::move(record.frame)) : FrameBytes::inPlace(record.frameInBody);
    frame.captured = record.captured;
    attribution.attribute(frame, record.interfaceAddresses);
    if (chunk.size() == chunkRecords) {
      take(chunk);
      chunk.clear();
    }
  };
  std::optional<WireRejection> refused =
      writable ? readBadPacketsInPlace(std::span<char>(writable, body.size()), read, allocated)
               : readBadPackets(body, read, allocated);
  if (refused) return BatchRejection{rejectionCodeOf(refused->code), std::move(refused->reason)};
  if (!chunk.empty()) take(chunk);
  return std::nullopt;
}

BatchReading allFrames(std::string_view body, char* writable, size_t allocated, std::vector<ReceivedFrame> room = {}) {
  std::vector<ReceivedFrame> frames;
  std::optional<BatchRejection> refused = readChunks(
      body, writable, allocated, SIZE_MAX, [&frames](std::vector<ReceivedFrame>& all) { frames = std::move(all); },
      std::move(room));
  if (refused) return std::unexpected(std::move(*refused));
  return frames;
}

}  // namespace

std::optional<BatchRejection> readKnownBadBatch(std::string_view body, size_t allocated, size_t chunkRecords,
                                                const std::function<void(std::vector<ReceivedFrame>&)>& take) {
  return readChunks(body, nullptr, allocated, chunkRecords, take);
}

BatchReading parseKnownBadBatch(std::string_view body, size_t allocated) { return allFrames(body, nullptr, allocated); }

BatchReading parseKnownBadBatchInPlace(std::span<char> body, size_t allocated, std::vector<ReceivedFrame> room) {
  return allFrames(std::string_view(body.data(), body.size()), body.data(), allocated, std::move(room));
}

// ---- pcap batch ------------------------------------------------------------

namespace {

constexpr uint32_t ethernetLinkType = 1;

}  // namespace

BatchReading parseUnknownPcap(std::string_view body) {
  if (body.size() >= 2 && static_cast<uint8_t>(body[0]) == 0x1f && static_cast<uint8_t>(body[1]) == 0x8b) {
    return refuse(RejectionCode::BadPcap, "compressed pcap files are not accepted");
  }
  PcapReader reader(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  if (Result<void> header = reader.readHeader(); !header) return refuse(RejectionCode::BadPcap, header.error().message);
  if (reader.header().nanosecondTimestamps) {
    return refuse(RejectionCode::BadPcap, "nanosecond pcap files do not carry the exchange in the microseconds");
  }
  if (reader.header().linkType != ethernetLinkType) {
    return refuse(RejectionCode::BadPcap, "link type is not Ethernet");
  }
  std::vector<ReceivedFrame> frames;
  // The records stay where they lie in the body, which outlives the batch.
  Result<std::optional<PcapRecordView>> record;
  while ((record = reader.readRecordInPlace()) && *record) {
    const std::span<const uint8_t> bytes = (*record)->data;
    const CaptureInfo& info = (*record)->info;
    const std::string number = std::to_string(frames.size() + 1);
    if (bytes.size() < ethernetHeaderSize) {
      return refuse(RejectionCode::BadPcap, "record " + number + " is shorter than an Ethernet header");
    }
    if (frames.size() == mostPcapRecords) {
      return refuse(RejectionCode::TooLarge, "more than " + std::to_string(mostPcapRecords) + " records in one upload");
    }
    if (bytes.size() > largestUploadFrame) {
      return refuse(RejectionCode::TooLarge,
                    "record " + number + " is longer than " + std::to_string(largestUploadFrame) + " bytes");
    }
    const std::optional<int64_t> exchange = sampleExchangeId(reader.lastFractionField());
    if (!exchange) return refuse(RejectionCode::BadPcap, "record " + number + " has microseconds of a second or more");
    ReceivedFrame frame;
    const uint8_t* f = bytes.data();
    frame.sourceMAC = macText({f[6], f[7], f[8], f[9], f[10], f[11]});
    frame.label = unknownLabel;
    frame.frame = FrameBytes::inPlace(bytes);
    // The microseconds carry the exchange LAN id, the seconds the time the
    // daemon's collector took the sample: that is the nearest to a capture
    // time the file holds.
    frame.exchangeId = *exchange;
    frame.captured.unixSeconds = info.Timestamp.unixSeconds;
    frame.captured.nanoseconds = 0;
    frames.push_back(std::move(frame));
  }
  if (!record) {
    return refuse(RejectionCode::BadPcap,
                  "record " + std::to_string(frames.size() + 1) + ": " + record.error().message);
  }
  return frames;
}

}  // namespace ixsentry::receiver
