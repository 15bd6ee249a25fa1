#include "pcap/byte_source.h"

#include <zlib.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

namespace ixsentry {

namespace {
constexpr uint8_t gzipMagic0 = 0x1f;
constexpr uint8_t gzipMagic1 = 0x8b;
// 15 bits of window, plus 16: accept the gzip wrapper only.
constexpr int gzipWindowBits = 15 + 16;
}  // namespace

struct ByteSource::Inflater {
  z_stream stream{};
  std::vector<uint8_t> input;
  bool inputEnded = false;
  // Set after a gzip member ended; the stream may end cleanly here or carry
  // another member (as concatenated .gz files do).
  bool memberEnded = false;

  explicit Inflater(size_t inputSize) : input(inputSize) {}
  ~Inflater() { inflateEnd(&stream); }
};

ByteSource::ByteSource(int fd, size_t bufferSize, FileAccess access)
    : fd_(fd), bufferSize_(std::max<size_t>(bufferSize, 16)) {
  if (access == FileAccess::MapRegularFile) {
    struct stat status {};
    const off_t offset = ::lseek(fd, 0, SEEK_CUR);
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && offset >= 0 && status.st_size > offset) {
      const size_t length = static_cast<size_t>(status.st_size);
      void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
      if (mapped != MAP_FAILED) {
        // Read once from front to back: the kernel may read ahead and drop
        // pages behind.
        (void)::madvise(mapped, length, MADV_SEQUENTIAL);
        mapping_ = mapped;
        mappingLength_ = length;
        fd_ = -1;
        memory_ = std::span<const uint8_t>(static_cast<const uint8_t*>(mapped) + offset, length - offset);
        return;
      }
    }
  }
  buffer_.resize(bufferSize_);
}

ByteSource::ByteSource(std::span<const uint8_t> bytes, size_t bufferSize)
    : fd_(-1), memory_(bytes), bufferSize_(std::max<size_t>(bufferSize, 16)) {}

ByteSource::~ByteSource() {
  if (mapping_) ::munmap(mapping_, mappingLength_);
}

long ByteSource::readSome(uint8_t* into, size_t capacity) {
  if (fd_ < 0) {
    const size_t take = std::min(capacity, memory_.size() - memoryTaken_);
    if (take > 0) std::memcpy(into, memory_.data() + memoryTaken_, take);
    memoryTaken_ += take;
    return static_cast<long>(take);
  }
  for (;;) {
    ssize_t got = ::read(fd_, into, capacity);
    if (got >= 0) return static_cast<long>(got);
    if (errno == EINTR) continue;
    error_ = std::string("read failed: ") + std::strerror(errno);
    failed_ = true;
    return -1;
  }
}

bool ByteSource::detectCompression() {
  started_ = true;
  if (fd_ < 0) {
    // Bytes in memory: a plain stream is handed out where it lies; only a
    // compressed one needs buffers, to inflate into.
    if (memory_.size() >= 2 && memory_[0] == gzipMagic0 && memory_[1] == gzipMagic1) {
      buffer_.resize(bufferSize_);
      auto inflater = std::make_unique<Inflater>(buffer_.size());
      if (inflateInit2(&inflater->stream, gzipWindowBits) != Z_OK) {
        error_ = "cannot set up gzip decompression";
        failed_ = true;
        return false;
      }
      inflater_ = std::move(inflater);
      return true;
    }
    next_ = memory_.data();
    available_ = memory_.size();
    memoryTaken_ = memory_.size();
    if (available_ == 0) finished_ = true;
    return available_ > 0;
  }
  // Two bytes decide; a pipe may hand them over one at a time.
  size_t have = 0;
  while (have < 2) {
    long got = readSome(buffer_.data() + have, buffer_.size() - have);
    if (got < 0) return false;
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  if (have >= 2 && buffer_[0] == gzipMagic0 && buffer_[1] == gzipMagic1) {
    auto inflater = std::make_unique<Inflater>(buffer_.size());
    if (inflateInit2(&inflater->stream, gzipWindowBits) != Z_OK) {
      error_ = "cannot set up gzip decompression";
      failed_ = true;
      return false;
    }
    std::copy_n(buffer_.begin(), have, inflater->input.begin());
    inflater->stream.next_in = inflater->input.data();
    inflater->stream.avail_in = static_cast<uInt>(have);
    inflater_ = std::move(inflater);
    return true;
  }
  next_ = buffer_.data();
  available_ = have;
  if (have == 0) finished_ = true;
  return have > 0;
}

bool ByteSource::refillRaw() {
  long got = readSome(buffer_.data(), buffer_.size());
  if (got <= 0) {
    finished_ = true;
    return false;
  }
  next_ = buffer_.data();
  available_ = static_cast<size_t>(got);
  return true;
}

bool ByteSource::refillInflated() {
  Inflater& z = *inflater_;
  for (;;) {
    if (z.stream.avail_in == 0 && !z.inputEnded) {
      long got = readSome(z.input.data(), z.input.size());
      if (got < 0) return false;
      if (got == 0) {
        z.inputEnded = true;
      } else {
        z.stream.next_in = z.input.data();
        z.stream.avail_in = static_cast<uInt>(got);
      }
    }
    if (z.stream.avail_in == 0 && z.inputEnded) {
      finished_ = true;
      if (z.memberEnded) return false;
      error_ = "gzip stream ends early";
      failed_ = true;
      return false;
    }
    if (z.memberEnded) {
      inflateReset(&z.stream);
      z.memberEnded = false;
    }
    z.stream.next_out = buffer_.data();
    z.stream.avail_out = static_cast<uInt>(buffer_.size());
    int status = inflate(&z.stream, Z_NO_FLUSH);
    size_t produced = buffer_.size() - z.stream.avail_out;
    if (status == Z_STREAM_END) {
      z.memberEnded = true;
    } else if (status != Z_OK && status != Z_BUF_ERROR) {
      error_ = std::string("corrupt gzip stream: ") + (z.stream.msg != nullptr ? z.stream.msg : "inflate failed");
      failed_ = true;
      finished_ = true;
      // What inflated cleanly before the damage is still handed out; the
      // failure shows at the next refill, so records ahead of a corrupt
      // trailer are not lost with it.
      if (produced == 0) return false;
    }
    if (produced > 0) {
      next_ = buffer_.data();
      available_ = produced;
      return true;
    }
  }
}

bool ByteSource::refill() {
  if (finished_ || failed_) return false;
  if (!started_) {
    if (!detectCompression()) return false;
    if (available_ > 0) return true;
  }
  return inflater_ ? refillInflated() : refillRaw();
}

ReadStatus ByteSource::readExactSlow(uint8_t* out, size_t count) {
  size_t copied = 0;
  for (;;) {
    size_t take = std::min(available_, count - copied);
    if (take > 0) {
      std::memcpy(out + copied, next_, take);
      next_ += take;
      available_ -= take;
      copied += take;
    }
    if (copied == count) return ReadStatus::Ok;
    // A large remainder of a plain stream goes straight to its destination
    // instead of through the buffer.
    if (started_ && !inflater_ && !finished_ && !failed_ && count - copied >= bufferSize_) {
      long got = readSome(out + copied, count - copied);
      if (got > 0) {
        copied += static_cast<size_t>(got);
        continue;
      }
      finished_ = true;
    } else if (refill()) {
      continue;
    }
    if (failed_) return ReadStatus::Failed;
    return copied == 0 ? ReadStatus::End : ReadStatus::Truncated;
  }
}

ReadStatus ByteSource::readGrowing(std::vector<uint8_t>& buffer, size_t count, size_t step) {
  // Bytes already in a buffer that must grow past a step are not worth
  // copying along.
  if (buffer.size() < count && count > step) buffer.clear();
  size_t have = 0;
  while (have < count) {
    const size_t chunk = std::min(step, count - have);
    if (buffer.size() < have + chunk) buffer.resize(have + chunk);
    const ReadStatus status = readExact(buffer.data() + have, chunk);
    if (status != ReadStatus::Ok) return status == ReadStatus::End && have > 0 ? ReadStatus::Truncated : status;
    have += chunk;
  }
  return ReadStatus::Ok;
}

}  // namespace ixsentry
