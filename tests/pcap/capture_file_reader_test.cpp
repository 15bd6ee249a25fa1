// The capture-file reader of the offline tools: pcapng in both byte orders
// with its timestamp resolutions and block kinds, gzip, the classic format
// through the same door, and the ways a pcapng file can be broken.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "capture/capture_test_tools.h"
#include "pcap/capture_file_reader.h"
#include "support/allocation_counter.h"
#include "support/gzip.h"
#include "support/pcapng_builder.h"

namespace ixsentry {
namespace {

using namespace ixsentry::testing;

struct Outcome {
  bool opened = false;
  CaptureFileFormat format = CaptureFileFormat::Pcap;
  std::vector<Bytes> frames;
  std::vector<CaptureInfo> infos;
  bool endedCleanly = false;
  std::string error;
};

Outcome readAll(const Bytes& bytes) {
  const int fd = memfd_create("capture", MFD_CLOEXEC);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  lseek(fd, 0, SEEK_SET);
  Outcome outcome;
  // A small buffer, so that blocks straddle refills.
  CaptureFileReader reader(fd, 64);
  Result<void> opened = reader.open();
  outcome.opened = opened.has_value();
  outcome.format = reader.format();
  if (!opened) outcome.error = opened.error().message;
  while (opened) {
    Result<std::optional<CaptureFrame>> frame = reader.next();
    if (!frame) {
      outcome.error = frame.error().message;
      break;
    }
    if (!*frame) {
      outcome.endedCleanly = true;
      break;
    }
    outcome.frames.emplace_back((*frame)->bytes.begin(), (*frame)->bytes.end());
    outcome.infos.push_back((*frame)->info);
  }
  if (opened) {
    Result<std::optional<CaptureFrame>> again = reader.next();
    EXPECT_EQ(again.has_value(), outcome.endedCleanly) << "a second read after the end changed the outcome";
  }
  close(fd);
  return outcome;
}

const Bytes frameA = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x05, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x45};
const Bytes frameB = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x86, 0xdd, 0x60};

TEST(CaptureFileReader, ReadsPcapNGInBothByteOrdersPlainOrGzip) {
  for (bool bigEndian : {false, true}) {
    for (bool gzip : {false, true}) {
      SCOPED_TRACE(std::string(bigEndian ? "big-endian" : "little-endian") + (gzip ? " gzip" : ""));
      PcapNGBuilder b{bigEndian, {}};
      b.section()
          .interface(1, 262144, 6)
          .interface(1, 262144, 9, 100)  // nanoseconds, 100 s offset
          .interface(1, 262144, 0x80 | 20)
          .block(5, Bytes(20, 0))  // interface statistics: skipped
          .packet(0, 1'700'000'000'123'456ull, frameA, 1514)
          .block(4, {0, 0, 0, 0})  // name resolution: skipped
          .packet(1, 1'700'000'001'999'999'999ull, frameB)
          .packet(2, (uint64_t{5} << 20) | (1u << 19), frameA)  // 5.5 s in units of 2^-20 s
          .simplePacket(frameB);
      const Outcome out = readAll(gzip ? gzipped(b.bytes) : b.bytes);
      ASSERT_TRUE(out.endedCleanly) << out.error;
      EXPECT_EQ(out.format, CaptureFileFormat::PcapNG);
      ASSERT_EQ(out.frames.size(), 4u);
      EXPECT_EQ(out.frames[0], frameA);
      EXPECT_EQ(out.frames[1], frameB);
      EXPECT_EQ(out.frames[3], frameB);
      EXPECT_EQ(out.infos[0].Timestamp, (CaptureTime{1'700'000'000, 123'456'000u, 0}));
      EXPECT_EQ(out.infos[0].Length, 1514u);
      EXPECT_EQ(out.infos[0].CaptureLength, frameA.size());
      EXPECT_EQ(out.infos[1].Timestamp, (CaptureTime{1'700'000'101, 999'999'999u, 0}));
      EXPECT_EQ(out.infos[2].Timestamp, (CaptureTime{5, 500'000'000u, 0}));
      EXPECT_EQ(out.infos[3].Length, frameB.size());
    }
  }
}

// A file of several sections (as concatenated captures are): interface
// numbers start again and the byte order may change.
TEST(CaptureFileReader, EverySectionHasItsOwnInterfacesAndByteOrder) {
  PcapNGBuilder first{false, {}};
  first.section().interface(1, 0, 9).packet(0, 7'000'000'001ull, frameA);
  PcapNGBuilder second{true, {}};
  second.section().interface(1).packet(0, 3'000'001ull, frameB);
  Bytes both = first.bytes;
  both.insert(both.end(), second.bytes.begin(), second.bytes.end());
  const Outcome out = readAll(both);
  ASSERT_TRUE(out.endedCleanly) << out.error;
  ASSERT_EQ(out.frames.size(), 2u);
  EXPECT_EQ(out.infos[0].Timestamp, (CaptureTime{7, 1u, 0}));
  EXPECT_EQ(out.infos[1].Timestamp, (CaptureTime{3, 1000u, 0}));

  PcapNGBuilder reused{false, {}};
  reused.section().interface().packet(0, 1, frameA).section().packet(0, 2, frameB);
  const Outcome stale = readAll(reused.bytes);
  EXPECT_EQ(stale.frames.size(), 1u);
  EXPECT_EQ(stale.error, "pcapng packet of undescribed interface 0");
}

TEST(CaptureFileReader, ClassicPcapThroughTheSameReader) {
  StreamBuilder s{true, {}};
  s.header(nanoMagic).record(1'700'000'000, 5, frameA);
  const Outcome out = readAll(gzipped(s.bytes));
  ASSERT_TRUE(out.endedCleanly) << out.error;
  EXPECT_EQ(out.format, CaptureFileFormat::Pcap);
  ASSERT_EQ(out.frames.size(), 1u);
  EXPECT_EQ(out.frames[0], frameA);
  EXPECT_EQ(out.infos[0].Timestamp, (CaptureTime{1'700'000'000, 5u, 0}));
  EXPECT_EQ(readAll({0x00, 0x01, 0x02, 0x03}).error, "not a pcap stream: unknown magic number");
  StreamBuilder small;
  small.header(microMagic, 10).record(1, 0, frameA);
  EXPECT_EQ(readAll(small.bytes).error,
            "record of " + std::to_string(frameA.size()) + " captured bytes exceeds the snap length 10");
  StreamBuilder cut;
  cut.header().record(1, 0, frameA);
  cut.bytes.pop_back();
  EXPECT_EQ(readAll(cut.bytes).error, "capture stream ends inside record data");
}

// Records lying whole in the block read last are handed out there; one
// that straddles two blocks goes to the reader's own buffer. Once that
// buffer holds the largest record so far (the first here, longer than a
// block), reading classic records allocates nothing: a capture of millions
// of frames costs no allocation per frame, and every frame arrives whole
// whichever way it was read.
TEST(CaptureFileReader, ClassicRecordsReuseTheBufferOnceItHasGrown) {
  constexpr uint32_t recordCount = 300;
  auto sizeOf = [](uint32_t i) { return i == 0 ? size_t{5000} : 60 + (i * 37) % 1400; };
  StreamBuilder s;
  s.header();
  for (uint32_t i = 0; i < recordCount; ++i) s.record(i, 0, Bytes(sizeOf(i), uint8_t(i)));
  const int fd = memfd_create("capture", MFD_CLOEXEC);
  ASSERT_EQ(write(fd, s.bytes.data(), s.bytes.size()), ssize_t(s.bytes.size()));
  lseek(fd, 0, SEEK_SET);
  CaptureFileReader reader(fd, 4096);
  ASSERT_TRUE(reader.open());
  Result<std::optional<CaptureFrame>> frame = reader.next();  // the largest
  ASSERT_TRUE(frame && *frame);

  const uint64_t before = allocationsSoFar();
  uint32_t read = 1;
  bool sizesRight = true;
  while ((frame = reader.next()) && *frame) {
    sizesRight = sizesRight && (*frame)->bytes.size() == sizeOf(read) && (*frame)->bytes.front() == uint8_t(read) &&
                 (*frame)->bytes.back() == uint8_t(read);
    ++read;
  }
  const uint64_t allocations = allocationsSoFar() - before;
  close(fd);
  ASSERT_TRUE(frame) << frame.error().message;
  EXPECT_EQ(read, recordCount);
  EXPECT_TRUE(sizesRight);
  EXPECT_EQ(allocations, 0u);
}

TEST(CaptureFileReader, BrokenPcapNGStopsWithItsReason) {
  const auto start = [] {
    PcapNGBuilder b;
    b.section().interface();
    return b;
  };
  Bytes badMagic = start().bytes;
  badMagic[8] ^= 0xff;
  Bytes cut = start().packet(0, 1, frameA).bytes;
  cut.resize(cut.size() - 3);
  Bytes lengthsDiffer = start().packet(0, 1, frameA).bytes;
  lengthsDiffer.back() ^= 0x04;
  Bytes oddLength = start().bytes;
  oddLength.insert(oddLength.end(), {6, 0, 0, 0, 13, 0, 0, 0});
  Bytes hugeBlock = start().bytes;
  hugeBlock.insert(hugeBlock.end(), {6, 0, 0, 0, 0, 0, 0, 0x7f, 1, 2, 3});

  struct Case {
    const char* name;
    Bytes stream;
    size_t framesBefore;
    const char* error;
  };
  const Case cases[] = {
      {"unknown byte-order magic", badMagic, 0, "pcapng section header with an unknown byte-order magic"},
      {"version 2", PcapNGBuilder{}.section(2).bytes, 0, "unsupported pcapng version 2.0"},
      {"cut inside a block", cut, 0, "capture stream ends inside a pcapng block"},
      {"trailing length differs", lengthsDiffer, 0, "pcapng block lengths differ"},
      {"length not a multiple of 4", oddLength, 0, "pcapng block of 13 bytes"},
      {"corrupt huge length in a short file", hugeBlock, 0, "pcapng block of 2130706432 bytes"},
      {"packet before any interface", PcapNGBuilder{}.section().packet(0, 1, frameA).bytes, 0,
       "pcapng packet of undescribed interface 0"},
      {"packet of interface 1 of 1", start().packet(0, 1, frameA).packet(1, 2, frameA).bytes, 1,
       "pcapng packet of undescribed interface 1"},
      {"Linux cooked capture", PcapNGBuilder{}.section().interface(113).packet(0, 1, frameA).bytes, 0,
       "pcapng interface 0 has link type 113; only Ethernet (1) can be read"},
      {"captured over the original length", start().packet(0, 1, frameA, 4).bytes, 0,
       "record of 15 captured bytes exceeds its original length 4"},
      {"resolution out of range", PcapNGBuilder{}.section().interface(1, 0, 20).bytes, 0,
       "pcapng interface timestamp resolution out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = readAll(c.stream);
    EXPECT_EQ(out.frames.size(), c.framesBefore);
    EXPECT_FALSE(out.endedCleanly);
    EXPECT_EQ(out.error, c.error);
  }
}

}  // namespace
}  // namespace ixsentry
