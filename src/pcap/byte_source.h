// Buffered reading of a byte stream from a file descriptor (the capture
// tool's pipe, a capture file, standard input) or from bytes already in
// memory (an upload's body). A stream that begins with the gzip magic bytes
// is inflated on the fly, so compressed capture files read like plain ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace ixsentry {

// How a source over a file descriptor reads a regular file: with read(2)
// into its buffer, or mapped into memory, so that readers can take records
// where they lie instead of copying every one. Pipes and terminals are
// always read.
enum class FileAccess : uint8_t { Read, MapRegularFile };

enum class ReadStatus : uint8_t {
  Ok,         // all requested bytes were delivered
  End,        // the stream ended cleanly before the first requested byte
  Truncated,  // the stream ended after some, but not all, requested bytes
  Failed,     // a read error or corrupt compressed data; see errorText()
};

class ByteSource {
 public:
  // Reads from `fd`, which the caller keeps owning and must keep open while
  // this source is used.
  // With FileAccess::MapRegularFile, a regular file is mapped from the
  // descriptor's current offset to its end and read as bytes in memory
  // (the descriptor's offset does not move); a file that cannot be mapped
  // is read as with FileAccess::Read.
  explicit ByteSource(int fd, size_t bufferSize = 256 * 1024, FileAccess access = FileAccess::Read);
  // Reads `bytes`, which the caller keeps alive and unchanged while this
  // source is used. Plain bytes are handed out where they lie, with no
  // buffer of the source's own.
  explicit ByteSource(std::span<const uint8_t> bytes, size_t bufferSize = 256 * 1024);
  ~ByteSource();
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;

  // Delivers exactly `count` bytes into `out`. After anything but Ok the
  // stream is finished: later reads give the same kind of outcome.
  ReadStatus readExact(uint8_t* out, size_t count) {
    if (count <= available_) {
      std::memcpy(out, next_, count);
      next_ += count;
      available_ -= count;
      return ReadStatus::Ok;
    }
    return readExactSlow(out, count);
  }

  // Delivers exactly `count` bytes into the start of `buffer`, growing it to
  // hold them in steps of at most `step` as they arrive, so that a corrupt
  // length field cannot make a reader reserve gigabytes for a stream that
  // then ends. Outcomes as readExact's.
  ReadStatus readGrowing(std::vector<uint8_t>& buffer, size_t count, size_t step = 1 << 20);

  // Takes the next `count` bytes where they lie when all of them are in
  // hand (bytes in memory, or within the block read last): `where` points
  // at them, valid until the next read. Others are read into `scratch` as
  // readGrowing reads them, and `where` points there. Outcomes as
  // readExact's.
  ReadStatus readBorrowed(size_t count, std::vector<uint8_t>& scratch, const uint8_t*& where) {
    if (count <= available_) {
      where = next_;
      next_ += count;
      available_ -= count;
      return ReadStatus::Ok;
    }
    const ReadStatus status = readGrowing(scratch, count);
    where = scratch.data();
    return status;
  }

  // Whether readInPlace may be used: the stream is plain bytes in memory,
  // and at least one read has looked at them (only then is it known that
  // they are not compressed).
  bool readsInPlace() const { return started_ && fd_ < 0 && !inflater_; }

  // Takes the next `count` bytes where they lie in the caller's bytes
  // instead of copying them out: `where` points at them, valid for as long
  // as the caller keeps its bytes. Only where readsInPlace(); the outcomes
  // are readExact's.
  ReadStatus readInPlace(size_t count, const uint8_t*& where) {
    if (count <= available_) {
      where = next_;
      next_ += count;
      available_ -= count;
      return ReadStatus::Ok;
    }
    const bool none = available_ == 0;
    next_ += available_;
    available_ = 0;
    finished_ = true;
    return none ? ReadStatus::End : ReadStatus::Truncated;
  }

  const std::string& errorText() const { return error_; }

 private:
  struct Inflater;

  ReadStatus readExactSlow(uint8_t* out, size_t count);
  // Makes more decoded bytes available. Returns false at the end of the
  // stream or on failure (error_ set).
  bool refill();
  bool detectCompression();
  // One read(2) into `into`, retried on EINTR: >0 bytes, 0 at end, -1 failed.
  long readSome(uint8_t* into, size_t capacity);
  bool refillRaw();
  bool refillInflated();

  int fd_;
  // The mapped file, unmapped with the source.
  void* mapping_ = nullptr;
  size_t mappingLength_ = 0;
  // In-memory stream (fd_ is -1 then): its bytes, and how many were taken.
  std::span<const uint8_t> memory_;
  size_t memoryTaken_ = 0;
  size_t bufferSize_;
  std::vector<uint8_t> buffer_;  // decoded bytes (raw bytes for a plain stream)
  std::unique_ptr<Inflater> inflater_;
  const uint8_t* next_ = nullptr;
  size_t available_ = 0;
  bool started_ = false;
  bool finished_ = false;
  bool failed_ = false;
  std::string error_;
};

}  // namespace ixsentry
