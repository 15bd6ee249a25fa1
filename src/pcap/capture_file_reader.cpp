/*
 * Reads frames one at a time from a classic pcap or pcapng stream. open() comes first: the
 * stream's first four bytes choose the format, and next() then follows that path. Classic records
 * go through `classic_`; pcapng is walked block by block, with interface descriptions collected in
 * `interfaces_` for the packet blocks that refer to them. The first failure is kept and repeated
 * by later calls. A frame's bytes may lie in the source's own block or in `buffer_`, so they must
 * be used before the next call.
 */
#include "pcap/capture_file_reader.h"

#include "pcap/byte_order.h"

#include <algorithm>

namespace ixsentry {

namespace {

constexpr uint32_t nanosecondsPerSecond = 1'000'000'000;
// No real packet block comes near this; a larger length is corruption.
constexpr uint32_t largestBlock = 256u << 20;

// Its bytes read the same in either order, so a section header is recognised before the section's
// byte order is known.
constexpr uint32_t blockSectionHeader = 0x0A0D0D0A;
constexpr uint32_t blockInterface = 0x00000001;
constexpr uint32_t blockObsoletePacket = 0x00000002;
constexpr uint32_t blockSimplePacket = 0x00000003;
constexpr uint32_t blockEnhancedPacket = 0x00000006;
constexpr uint32_t byteOrderMagic = 0x1A2B3C4D;

constexpr uint16_t optionEnd = 0;
constexpr uint16_t optionTimestampResolution = 9;
constexpr uint16_t optionTimestampOffset = 14;

// Binary timestamp fractions need 64 x 30 bits before the shift.
__extension__ typedef unsigned __int128 Wide;

// Rounds up to a multiple of four: 5 becomes 8, and 8 stays 8.
uint32_t paddedTo4(uint32_t length) { return (length + 3u) & ~3u; }

}  // namespace

CaptureFileReader::CaptureFileReader(int fd, size_t bufferSize) : source_(fd, bufferSize) {}

// Follows the order set by the latest section header, so it gives nonsense on a new section's
// fields until that section's magic has been examined.
uint32_t CaptureFileReader::field32(const uint8_t* b) const { return captureField32(b, bigEndian_); }

uint16_t CaptureFileReader::field16(const uint8_t* b) const { return captureField16(b, bigEndian_); }

// Keeps the error, so that later calls return it instead of reading on from a position that no
// longer matches a record boundary.
std::unexpected<Error> CaptureFileReader::stop(std::string message) {
  failure_ = Error{std::move(message), false};
  return std::unexpected(*failure_);
}

// Any status but Failed is reported as a cut stream, so a caller for which End is a clean finish
// must handle it beforehand.
std::unexpected<Error> CaptureFileReader::stopOnRead(ReadStatus status, const char* where) {
  if (status == ReadStatus::Failed) return stop(source_.errorText());
  return stop(std::string("capture stream ends inside ") + where);
}

Result<void> CaptureFileReader::open() {
  if (failure_) return std::unexpected(*failure_);
  // This error is not kept in `failure_`: a needless second open() leaves a reader that is already
  // open usable.
  if (ended_ || opened_) return fail("capture stream already opened");
  uint8_t magic[4];
  const ReadStatus status = source_.readExact(magic, sizeof magic);
  if (status == ReadStatus::End) return stop("capture stream is empty");
  if (status != ReadStatus::Ok) return stopOnRead(status, "the file header");
  // The four bytes are consumed by now, so readSectionHeader() starts at the block length, while
  // openPcap() is handed them.
  if (littleEndian32(magic) == blockSectionHeader) {
    format_ = CaptureFileFormat::PcapNG;
    if (Result<void> section = readSectionHeader(); !section) return section;
  } else if (Result<void> header = openPcap(magic); !header) {
    return header;
  }
  opened_ = true;
  return {};
}

Result<void> CaptureFileReader::openPcap(const uint8_t magic[4]) {
  const std::optional<ClassicPcapForm> form = classicPcapForm(magic);
  if (!form) return stop(notClassicPcapText);
  uint8_t rest[classicPcapHeaderRestSize];
  const ReadStatus status = source_.readExact(rest, sizeof rest);
  if (status != ReadStatus::Ok) {
    return stopOnRead(status == ReadStatus::End ? ReadStatus::Truncated : status, "the file header");
  }
  if (Result<void> header = classic_.takeFileHeader(*form, rest); !header) return stop(header.error().message);
  return {};
}

// A clean end gives nullopt, again on each later call. Calling this before open() is recorded as a
// failure, which open() then returns too.
Result<std::optional<CaptureFrame>> CaptureFileReader::next() {
  if (failure_) return std::unexpected(*failure_);
  if (ended_) return std::nullopt;
  if (!opened_) return stop("capture file header not read");
  return format_ == CaptureFileFormat::Pcap ? nextPcap() : nextPcapNG();
}

Result<std::optional<CaptureFrame>> CaptureFileReader::nextPcap() {
  using Step = ClassicPcapRecords::Step;
  // Built where the caller receives it: a frame assembled aside and then
  // copied over costs more than reading its record.
  Result<std::optional<CaptureFrame>> result{std::in_place, std::in_place};
  // Refers into `result`, so it is dead once a branch below assigns an end or an error there;
  // those branches return at once.
  CaptureFrame& frame = **result;
  const Step header = classic_.nextHeader(frame.info);
  if (header == Step::End) {
    ended_ = true;
    *result = std::nullopt;
    return result;
  }
  if (header == Step::Failed) {
    result = stop(classic_.failure());
    return result;
  }
  frame.linkType = classic_.fields().linkType;
  const uint32_t capturedLength = frame.info.CaptureLength;
  // Most records lie whole in the block read last and are handed out
  // there, not copied.
  const uint8_t* where = nullptr;
  if (classic_.readDataBorrowed(capturedLength, buffer_, where) != Step::Ok) {
    result = stop(classic_.failure());
    return result;
  }
  frame.bytes = std::span<const uint8_t>(where, capturedLength);
  return result;
}

// Expects the block type to be consumed already. Sections may differ in byte order, so
// `bigEndian_` is settled here before the length is interpreted.
Result<void> CaptureFileReader::readSectionHeader() {
  // The length's byte order is only known from the magic that follows it.
  uint8_t head[8];
  ReadStatus status = source_.readExact(head, sizeof head);
  if (status != ReadStatus::Ok) {
    return stopOnRead(status == ReadStatus::End ? ReadStatus::Truncated : status, "a pcapng section header");
  }
  if (littleEndian32(head + 4) == byteOrderMagic) {
    bigEndian_ = false;
  } else if (bigEndian32(head + 4) == byteOrderMagic) {
    bigEndian_ = true;
  } else {
    return stop("pcapng section header with an unknown byte-order magic");
  }
  const uint32_t length = field32(head);
  // The least size is type, length, magic and version at 4 bytes each, section length at 8 and the
  // trailing length at 4, which makes 28.
  if (length < 28 || length % 4 != 0 || length > largestBlock) {
    return stop("pcapng section header of " + std::to_string(length) + " bytes");
  }
  // Version, section length and options, then the trailing length.
  status = source_.readGrowing(buffer_, length - 12);
  if (status != ReadStatus::Ok) {
    return stopOnRead(status == ReadStatus::End ? ReadStatus::Truncated : status, "a pcapng section header");
  }
  // Twelve bytes came before the buffer, so the trailing length sits at length - 16: a 28-byte
  // header leaves 16 bytes here, the last four from offset 12.
  if (field32(buffer_.data() + length - 16) != length) return stop("pcapng section header lengths differ");
  const uint16_t major = field16(buffer_.data());
  const uint16_t minor = field16(buffer_.data() + 2);
  if (major != 1) {
    return stop("unsupported pcapng version " + std::to_string(major) + "." + std::to_string(minor));
  }
  // Interface numbers count from zero again in every section.
  interfaces_.clear();
  return {};
}

// An interface's number is its position in `interfaces_`, so each description must be appended in
// stream order, even one whose link type cannot be read.
Result<void> CaptureFileReader::readInterface(std::span<const uint8_t> body) {
  if (body.size() < 8) return stop("pcapng interface description too short");
  Interface interface;
  interface.linkType = field16(body.data());
  interface.snapLength = field32(body.data() + 4);
  size_t at = 8;
  // An option list may finish without an end marker; fewer than four bytes left hold no option
  // header.
  while (at + 4 <= body.size()) {
    const uint16_t code = field16(body.data() + at);
    const uint16_t length = field16(body.data() + at + 2);
    at += 4;
    if (code == optionEnd) break;
    if (at + length > body.size()) return stop("pcapng interface option runs past its block");
    const uint8_t* value = body.data() + at;
    if (code == optionTimestampResolution && length >= 1) {
      // The top bit chooses powers of two over powers of ten, and the rest is the exponent: 6
      // means 10^6 units a second, 0x8A means 2^10.
      interface.binaryResolution = (value[0] & 0x80) != 0;
      interface.exponent = value[0] & 0x7f;
      // 2^63 and 10^19 are the largest such powers that fit in 64 unsigned bits.
      if (interface.binaryResolution ? interface.exponent > 63 : interface.exponent > 19) {
        return stop("pcapng interface timestamp resolution out of range");
      }
      interface.unitsPerSecond = 1;
      for (uint8_t i = 0; i < interface.exponent; ++i) interface.unitsPerSecond *= interface.binaryResolution ? 2 : 10;
    } else if (code == optionTimestampOffset && length >= 8) {
      // A 64-bit option value is in the section's byte order as a whole.
      const uint64_t high = field32(bigEndian_ ? value : value + 4);
      const uint64_t low = field32(bigEndian_ ? value + 4 : value);
      interface.offsetSeconds = static_cast<int64_t>(high << 32 | low);
    }
    // The stored length leaves out the padding: a one-byte value still occupies four bytes.
    at += paddedTo4(length);
  }
  interfaces_.push_back(interface);
  return {};
}

// Shared by the three packet block kinds. The returned frame borrows `data` and copies nothing.
Result<CaptureFrame> CaptureFileReader::packetOf(uint32_t interfaceId, uint64_t timestamp, uint32_t capturedLength,
                                                 uint32_t originalLength, std::span<const uint8_t> data) {
  if (interfaceId >= interfaces_.size()) {
    return stop("pcapng packet of undescribed interface " + std::to_string(interfaceId));
  }
  const Interface& interface = interfaces_[interfaceId];
  // Tested per packet, so an interface of another link type stops the reading only once a packet
  // refers to it.
  if (interface.linkType != linkTypeEthernet) {
    return stop("pcapng interface " + std::to_string(interfaceId) + " has link type " +
                std::to_string(interface.linkType) + "; only Ethernet (1) can be read");
  }
  if (capturedLength > data.size()) {
    return stop("pcapng packet of " + std::to_string(capturedLength) + " captured bytes runs past its block");
  }
  if (capturedLength > originalLength) {
    return stop("record of " + std::to_string(capturedLength) + " captured bytes exceeds its original length " +
                std::to_string(originalLength));
  }
  CaptureFrame frame;
  // Taking whole seconds off first keeps the fraction below one second: at 10^6 units a second,
  // 1,500,000 gives 1 second and 500,000 units, hence 500,000,000 ns.
  const uint64_t seconds = timestamp / interface.unitsPerSecond;
  const uint64_t units = timestamp % interface.unitsPerSecond;
  uint64_t nanos = 0;
  if (interface.binaryResolution) {
    // With exponent 10, 512 units give 512 x 10^9 / 1024 = 500,000,000 ns.
    nanos = static_cast<uint64_t>((static_cast<Wide>(units) * nanosecondsPerSecond) >> interface.exponent);
  } else if (interface.exponent <= 9) {
    nanos = units * (nanosecondsPerSecond / interface.unitsPerSecond);
  } else {
    // Units finer than a nanosecond are cut, not rounded: at exponent 12, 1,999 units become 1 ns.
    nanos = units / (interface.unitsPerSecond / nanosecondsPerSecond);
  }
  frame.info.Timestamp.unixSeconds = static_cast<int64_t>(seconds) + interface.offsetSeconds;
  frame.info.Timestamp.nanoseconds = static_cast<uint32_t>(nanos);
  frame.info.CaptureLength = capturedLength;
  frame.info.Length = originalLength;
  frame.linkType = interface.linkType;
  frame.bytes = data.first(capturedLength);
  return frame;
}

// Passes over blocks until one yields a frame. Only at the start of a block is the end of the
// stream a clean end.
Result<std::optional<CaptureFrame>> CaptureFileReader::nextPcapNG() {
  for (;;) {
    uint8_t type[4];
    ReadStatus status = source_.readExact(type, sizeof type);
    if (status == ReadStatus::End) {
      ended_ = true;
      return std::nullopt;
    }
    if (status != ReadStatus::Ok) return stopOnRead(status, "a pcapng block");
    // Must come before the length is read, as the new section may use the other byte order.
    if (littleEndian32(type) == blockSectionHeader) {
      if (Result<void> section = readSectionHeader(); !section) return std::unexpected(section.error());
      continue;
    }
    uint8_t lengthBytes[4];
    status = source_.readExact(lengthBytes, sizeof lengthBytes);
    if (status != ReadStatus::Ok) {
      return stopOnRead(status == ReadStatus::End ? ReadStatus::Truncated : status, "a pcapng block");
    }
    const uint32_t blockType = field32(type);
    const uint32_t length = field32(lengthBytes);
    // Type and both lengths take 12 bytes; a smaller value would wrap the subtraction below.
    if (length < 12 || length % 4 != 0 || length > largestBlock) {
      return stop("pcapng block of " + std::to_string(length) + " bytes");
    }
    const size_t bodyLength = length - 12;
    const uint8_t* where = nullptr;
    // Body and trailing length are taken in one read, because a second read could invalidate
    // `where`. A 32-byte block gives 20 body bytes and 4 of trailer.
    status = source_.readBorrowed(bodyLength + 4, buffer_, where);
    if (status != ReadStatus::Ok) {
      return stopOnRead(status == ReadStatus::End ? ReadStatus::Truncated : status, "a pcapng block");
    }
    if (field32(where + bodyLength) != length) return stop("pcapng block lengths differ");
    const std::span<const uint8_t> body(where, bodyLength);

    // Starts as an error only because it needs a value; the cases that leave the switch by break
    // assign it, and the others continue the loop or return.
    Result<CaptureFrame> frame = std::unexpected(Error{});
    switch (blockType) {
      case blockInterface:
        if (Result<void> interface = readInterface(body); !interface) return std::unexpected(interface.error());
        continue;
      case blockEnhancedPacket:
        if (body.size() < 20) return stop("pcapng packet block too short");
        // The timestamp is stored as two 32-bit words, high word first in either byte order.
        frame = packetOf(field32(body.data()), uint64_t{field32(body.data() + 4)} << 32 | field32(body.data() + 8),
                         field32(body.data() + 12), field32(body.data() + 16), body.subspan(20));
        break;
      case blockObsoletePacket:
        if (body.size() < 20) return stop("pcapng packet block too short");
        // The interface number has only 16 bits in this block; the fields used after it lie at the
        // enhanced block's offsets.
        frame = packetOf(field16(body.data()), uint64_t{field32(body.data() + 4)} << 32 | field32(body.data() + 8),
                         field32(body.data() + 12), field32(body.data() + 16), body.subspan(20));
        break;
      case blockSimplePacket: {
        // No timestamp and no captured length: the frame is what the block
        // holds, up to the first interface's snap length.
        if (body.size() < 4) return stop("pcapng packet block too short");
        if (interfaces_.empty()) return stop("pcapng packet of undescribed interface 0");
        const uint32_t originalLength = field32(body.data());
        // The original length also trims padding: 61 original bytes in 64 bytes of data give 61.
        // With 1,500 original bytes, 1,500 bytes of data and a snap length of 96, the next step
        // leaves 96.
        uint32_t captured = std::min<uint32_t>(originalLength, static_cast<uint32_t>(body.size() - 4));
        if (interfaces_[0].snapLength != 0) captured = std::min(captured, interfaces_[0].snapLength);
        frame = packetOf(0, 0, captured, originalLength, body.subspan(4));
        break;
      }
      default: continue;  // statistics, name resolution, custom and later block types
    }
    if (!frame) return std::unexpected(frame.error());
    return std::optional<CaptureFrame>(*frame);
  }
}

}  // namespace ixsentry
