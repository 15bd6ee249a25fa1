// The pcap stream reader on streams built here byte by byte: every accepted
// header form, gzip, and each way a stream can be malformed or cut short.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "capture/capture_test_tools.h"
#include "pcap/pcap_reader.h"
#include "support/allocation_counter.h"
#include "support/gzip.h"

namespace ixsentry {
namespace {

using namespace ixsentry::testing;

// A descriptor positioned at the start of `bytes`.
class BytesFd {
 public:
  explicit BytesFd(const Bytes& bytes) : fd_(memfd_create("pcap", MFD_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    lseek(fd_, 0, SEEK_SET);
  }
  ~BytesFd() { close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct ReadOutcome {
  bool headerOk = false;
  std::vector<Bytes> frames;
  std::vector<CaptureInfo> infos;
  bool endedCleanly = false;
  std::string error;  // empty after a clean end
};

ReadOutcome readAll(PcapReader& reader) {
  ReadOutcome outcome;
  Result<void> header = reader.readHeader();
  outcome.headerOk = header.has_value();
  if (!header) {
    outcome.error = header.error().message;
    EXPECT_FALSE(reader.readRecord().has_value()) << "a record after a failed header";
    return outcome;
  }
  for (;;) {
    Result<std::optional<PcapRecord>> record = reader.readRecord();
    if (!record) {
      outcome.error = record.error().message;
      break;
    }
    if (!*record) {
      outcome.endedCleanly = true;
      break;
    }
    const SharedBytes& data = (*record)->data;
    EXPECT_TRUE(data.present());
    outcome.frames.emplace_back(data.data(), data.data() + data.size());
    outcome.infos.push_back((*record)->info);
  }
  // The stream stays where it stopped.
  Result<std::optional<PcapRecord>> again = reader.readRecord();
  if (outcome.endedCleanly) {
    EXPECT_TRUE(again.has_value() && !again->has_value()) << "a second read after the end";
  } else {
    EXPECT_EQ(again ? "" : again.error().message, outcome.error) << "a second read after a failure";
  }
  return outcome;
}

// Reads `bytes` in place: each record's bytes must lie where they are in
// `bytes`.
ReadOutcome readAllInPlace(const Bytes& bytes) {
  PcapReader reader{std::span<const uint8_t>(bytes)};
  ReadOutcome outcome;
  Result<void> header = reader.readHeader();
  outcome.headerOk = header.has_value();
  if (!header) {
    outcome.error = header.error().message;
    EXPECT_FALSE(reader.readRecordInPlace().has_value()) << "a record after a failed header";
    return outcome;
  }
  for (;;) {
    Result<std::optional<PcapRecordView>> record = reader.readRecordInPlace();
    if (!record) {
      outcome.error = record.error().message;
      break;
    }
    if (!*record) {
      outcome.endedCleanly = true;
      break;
    }
    const std::span<const uint8_t> data = (*record)->data;
    EXPECT_TRUE(data.empty() ||
                (data.data() >= bytes.data() && data.data() + data.size() <= bytes.data() + bytes.size()))
        << "record " << outcome.frames.size() << " was copied";
    outcome.frames.emplace_back(data.begin(), data.end());
    outcome.infos.push_back((*record)->info);
  }
  Result<std::optional<PcapRecordView>> again = reader.readRecordInPlace();
  if (outcome.endedCleanly) {
    EXPECT_TRUE(again.has_value() && !again->has_value()) << "a second read after the end";
  } else {
    EXPECT_EQ(again ? "" : again.error().message, outcome.error) << "a second read after a failure";
  }
  return outcome;
}

void expectSameOutcome(const ReadOutcome& got, const ReadOutcome& expected, const char* how) {
  SCOPED_TRACE(how);
  EXPECT_EQ(got.headerOk, expected.headerOk);
  EXPECT_EQ(got.frames, expected.frames);
  EXPECT_EQ(got.infos.size(), expected.infos.size());
  for (size_t i = 0; i < std::min(got.infos.size(), expected.infos.size()); ++i) {
    EXPECT_EQ(got.infos[i].Timestamp, expected.infos[i].Timestamp) << "record " << i;
    EXPECT_EQ(got.infos[i].CaptureLength, expected.infos[i].CaptureLength) << "record " << i;
    EXPECT_EQ(got.infos[i].Length, expected.infos[i].Length) << "record " << i;
  }
  EXPECT_EQ(got.endedCleanly, expected.endedCleanly);
  EXPECT_EQ(got.error, expected.error);
}

ReadOutcome readAll(int fd, size_t bufferSize = 256 * 1024) {
  PcapReader reader(fd, bufferSize);
  return readAll(reader);
}

// Reads `bytes` through a descriptor, from memory and, when they are not
// compressed, in place: every way must give the same records, the same end
// and the same error.
ReadOutcome readAll(const Bytes& bytes) {
  BytesFd fd(bytes);
  ReadOutcome throughFd = readAll(fd.fd());
  PcapReader inMemory{std::span<const uint8_t>(bytes)};
  expectSameOutcome(readAll(inMemory), throughFd, "read from memory");
  const bool compressed = bytes.size() >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b;
  if (!compressed) expectSameOutcome(readAllInPlace(bytes), throughFd, "read in place");
  return throughFd;
}

const Bytes frameA = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x05, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x45};
const Bytes frameB = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x86, 0xdd};

// The same capture in every accepted form yields the same records; the
// timestamp unit only decides how the fraction field is scaled.
TEST(PcapReader, EveryHeaderFormAndGzipGiveTheSameRecords) {
  struct Form {
    const char* name;
    bool bigEndian;
    bool nano;
    bool gzip;
  };
  const Form forms[] = {
      {"little-endian micro", false, false, false},     {"big-endian micro", true, false, false},
      {"little-endian nano", false, true, false},       {"big-endian nano", true, true, false},
      {"gzip little-endian micro", false, false, true}, {"gzip big-endian nano", true, true, true},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    StreamBuilder s{form.bigEndian, {}};
    // Fractions: 123456 us; 999999 us; and a fraction of 2.5 s that must carry
    // over into the seconds; with a link type that is not Ethernet.
    s.header(form.nano ? nanoMagic : microMagic, 65535, 2, 4, 105)
        .record(1'700'000'000, form.nano ? 123'456'789 : 123'456, frameA, 1514)
        .record(1'700'000'001, form.nano ? 999'999'000 : 999'999, frameB)
        .record(4'000'000'000u, form.nano ? 2'500'000'000u : 2'500'000, {});
    ReadOutcome out = readAll(form.gzip ? gzipped(s.bytes) : s.bytes);
    ASSERT_TRUE(out.headerOk) << out.error;
    ASSERT_EQ(out.frames.size(), 3u) << out.error;
    EXPECT_EQ(out.frames[0], frameA);
    EXPECT_EQ(out.frames[1], frameB);
    EXPECT_TRUE(out.frames[2].empty());  // a zero-length record is still handed on
    EXPECT_EQ(out.infos[0].Timestamp, (CaptureTime{1'700'000'000, form.nano ? 123'456'789u : 123'456'000u, 0}));
    EXPECT_EQ(out.infos[0].CaptureLength, frameA.size());
    EXPECT_EQ(out.infos[0].Length, 1514u);
    EXPECT_EQ(out.infos[1].Timestamp, (CaptureTime{1'700'000'001, 999'999'000u, 0}));
    EXPECT_EQ(out.infos[2].Timestamp, (CaptureTime{4'000'000'002, 500'000'000u, 0}));
    EXPECT_EQ(out.infos[2].CaptureLength, 0u);
    EXPECT_TRUE(out.endedCleanly);
    EXPECT_EQ(out.error, "");
  }
}

TEST(PcapReader, MalformedAndShortStreamsStopAtTheFaultyPart) {
  StreamBuilder good;
  good.header().record(1, 2, frameA);
  Bytes goodGzip = gzipped(good.bytes);
  Bytes cutGzip(goodGzip.begin(), goodGzip.end() - 8);  // without its trailer
  Bytes garbageAfterGzip = goodGzip;
  garbageAfterGzip.insert(garbageAfterGzip.end(), {0x1f, 0x8b, 0x00, 0x00, 0x00});
  StreamBuilder five;
  five.header();
  for (uint32_t i = 0; i < 5; ++i) five.record(i, 0, frameA);
  Bytes badTrailer = gzipped(five.bytes);
  badTrailer[badTrailer.size() - 8] ^= 0xff;  // the CRC no longer matches

  struct Case {
    const char* name;
    Bytes stream;
    bool headerOk;
    size_t recordsBefore;
    bool endedCleanly;
    const char* errorPart;  // empty for a clean end
  };
  const Case cases[] = {
      {"empty stream", {}, false, 0, false, "empty"},
      {"one byte", {0xd4}, false, 0, false, "file header"},
      {"cut inside the file header", Bytes(good.bytes.begin(), good.bytes.begin() + 20), false, 0, false,
       "file header"},
      {"unknown magic", StreamBuilder{}.header(0xa1b2c3d5).bytes, false, 0, false, "magic"},
      {"minor version 3", StreamBuilder{}.header(microMagic, 65535, 2, 3).bytes, false, 0, false, "2.3"},
      {"major version 1", StreamBuilder{}.header(microMagic, 65535, 1, 4).bytes, false, 0, false, "1.4"},
      {"header only", StreamBuilder{}.header().bytes, true, 0, true, ""},
      {"cut inside a record header", StreamBuilder{}.header().record(1, 0, frameA).raw({1, 0, 0, 0, 0}).bytes, true, 1,
       false, "record header"},
      {"cut inside record data", Bytes(good.bytes.begin(), good.bytes.end() - 1), true, 0, false, "record data"},
      {"captured over the snap length", StreamBuilder{}.header(microMagic, 14).record(1, 0, frameA).bytes, true, 0,
       false, "snap length"},
      {"snap length 0, empty record then data",
       StreamBuilder{}.header(microMagic, 0).record(1, 0, {}, 60).record(2, 0, frameA).bytes, true, 1, false,
       "snap length"},
      {"captured over the original length", StreamBuilder{}.header().record(1, 0, frameA, 3).bytes, true, 0, false,
       "original length"},
      {"huge captured length in a short stream",
       StreamBuilder{}.header(microMagic, 0xffffffff).record(1, 0, frameA, 0xfffffff0, 0xfffffff0).bytes, true, 0,
       false, "record data"},
      {"gzip cut short", cutGzip, true, 1, false, "gzip"},
      {"gzip followed by garbage", garbageAfterGzip, true, 1, false, "gzip"},
      // The records inflated before the damaged trailer still count.
      {"gzip with a corrupt trailer", badTrailer, true, 5, false, "corrupt gzip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadOutcome out = readAll(c.stream);
    EXPECT_EQ(out.headerOk, c.headerOk) << out.error;
    EXPECT_EQ(out.frames.size(), c.recordsBefore);
    EXPECT_EQ(out.endedCleanly, c.endedCleanly);
    if (c.endedCleanly)
      EXPECT_EQ(out.error, "");
    else
      EXPECT_NE(out.error.find(c.errorPart), std::string::npos) << out.error;
  }
}

// Several gzip members one after another (concatenated .gz files) read as one
// stream.
TEST(PcapReader, ReadsConcatenatedGzipMembers) {
  StreamBuilder first;
  first.header().record(1, 0, frameA);
  StreamBuilder second;
  second.record(2, 0, frameB);
  Bytes stream = gzipped(first.bytes);
  Bytes more = gzipped(second.bytes);
  stream.insert(stream.end(), more.begin(), more.end());
  ReadOutcome out = readAll(stream);
  ASSERT_EQ(out.frames.size(), 2u) << out.error;
  EXPECT_EQ(out.frames[1], frameB);
  EXPECT_TRUE(out.endedCleanly);
}

// Fields that straddle buffer refills and a pipe that delivers a few bytes at
// a time must not change what is read.
TEST(PcapReader, ReadsAStreamTrickledThroughAPipeWithATinyBuffer) {
  StreamBuilder s{true, {}};
  s.header(nanoMagic);
  Bytes big(3000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  for (uint32_t i = 0; i < 50; ++i) s.record(i, i, i % 5 == 0 ? big : frameA);
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    Bytes stream = gzip ? gzipped(s.bytes) : s.bytes;
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    std::thread writer([&] {
      for (size_t at = 0; at < stream.size(); at += 3) {
        size_t n = std::min<size_t>(3, stream.size() - at);
        ASSERT_EQ(write(ends[1], stream.data() + at, n), ssize_t(n));
      }
      close(ends[1]);
    });
    ReadOutcome out = readAll(ends[0], 100);
    writer.join();
    close(ends[0]);
    ASSERT_EQ(out.frames.size(), 50u) << out.error;
    for (uint32_t i = 0; i < 50; ++i) {
      EXPECT_EQ(out.frames[i], i % 5 == 0 ? big : frameA);
      EXPECT_EQ(out.infos[i].Timestamp, (CaptureTime{i, i, 0}));
    }
    EXPECT_TRUE(out.endedCleanly);
  }
}

// Records larger than the reader's up-front allocation limit are gathered as
// their bytes arrive and still come out whole.
TEST(PcapReader, ReadsRecordsLargerThanTheDirectAllocationLimit) {
  Bytes huge((1 << 20) + 12345);
  for (size_t i = 0; i < huge.size(); ++i) huge[i] = uint8_t(i >> 3);
  StreamBuilder s;
  s.header(microMagic, 0xffffffff).record(1, 0, huge).record(2, 0, frameA);
  ReadOutcome out = readAll(s.bytes);
  ASSERT_EQ(out.frames.size(), 2u) << out.error;
  EXPECT_EQ(out.frames[0], huge);
  EXPECT_EQ(out.frames[1], frameA);
}

// Records handed on keep their bytes while later records are read, and each
// record costs exactly one allocation: its own buffer.
TEST(PcapReader, EveryRecordGetsItsOwnBufferAndNothingElseIsAllocated) {
  StreamBuilder s;
  s.header();
  constexpr uint32_t recordCount = 200;
  for (uint32_t i = 0; i < recordCount; ++i) {
    Bytes frame = frameA;
    frame.back() = uint8_t(i);
    s.record(i, 0, frame);
  }
  BytesFd fd(s.bytes);
  PcapReader reader(fd.fd(), 512);
  ASSERT_TRUE(reader.readHeader().has_value());
  std::vector<SharedBytes> kept;
  kept.reserve(recordCount);
  uint64_t before = allocationsSoFar();
  uint32_t read = 0;
  for (Result<std::optional<PcapRecord>> record; (record = reader.readRecord()) && *record;) {
    if (read % 2 == 0) kept.push_back((*record)->data);  // a shared copy, as a queued record keeps it
    ++read;
  }
  uint64_t allocations = allocationsSoFar() - before;
  EXPECT_EQ(read, recordCount);
  EXPECT_EQ(allocations, uint64_t{recordCount});
  for (size_t k = 0; k < kept.size(); ++k) EXPECT_EQ(kept[k].data()[frameA.size() - 1], uint8_t(2 * k));
}

// Reading in place takes each record where it lies in the caller's bytes and
// allocates nothing, however large the records; compressed bytes and
// descriptors, which have no such place, are refused rather than copied.
TEST(PcapReader, InPlaceReadingAllocatesNothingAndRefusesWhatIsNotPlainMemory) {
  Bytes large(200'000, 0xab);
  std::copy(frameA.begin(), frameA.end(), large.begin());
  StreamBuilder s;
  s.header(microMagic, 262144);
  for (uint32_t i = 0; i < 100; ++i) s.record(i, 0, i % 2 ? large : frameA);
  PcapReader reader{std::span<const uint8_t>(s.bytes)};
  ASSERT_TRUE(reader.readHeader().has_value());
  const uint64_t before = allocationsSoFar();
  uint32_t read = 0;
  for (Result<std::optional<PcapRecordView>> record; (record = reader.readRecordInPlace()) && *record;) {
    EXPECT_EQ((*record)->data.size(), read % 2 ? large.size() : frameA.size());
    ++read;
  }
  EXPECT_EQ(allocationsSoFar() - before, 0u);
  EXPECT_EQ(read, 100u);

  const Bytes compressed = gzipped(s.bytes);
  PcapReader inflating{std::span<const uint8_t>(compressed)};
  ASSERT_TRUE(inflating.readHeader().has_value());
  Result<std::optional<PcapRecordView>> refused = inflating.readRecordInPlace();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("in place"), std::string::npos) << refused.error().message;

  BytesFd fd(s.bytes);
  PcapReader fromFd(fd.fd());
  ASSERT_TRUE(fromFd.readHeader().has_value());
  EXPECT_FALSE(fromFd.readRecordInPlace().has_value());
}

}  // namespace
}  // namespace ixsentry
