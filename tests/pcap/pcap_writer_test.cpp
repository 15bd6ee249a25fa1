/*
 * Pins the exact bytes the pcap writer produces in a vector owned by the caller, first for the
 * file header and then for single records. Expected output is spelled out byte by byte, so a
 * change of byte order or field order shows up directly. A record is checked against its own
 * lengths before anything is appended, and the boolean result tells whether it was.
 */
#include "pcap/pcap_writer.h"

#include <gtest/gtest.h>

#include <vector>

namespace ixsentry {
namespace {

TEST(PcapWriter, FileHeaderIsLittleEndianMicrosecondFormat) {
  std::vector<uint8_t> out;
  writePcapFileHeader(out, pcapSnapLength, pcapLinkTypeEthernet);
  const std::vector<uint8_t> expected = {
      0xd4, 0xc3, 0xb2, 0xa1,  // magic, microsecond resolution
      0x02, 0x00, 0x04, 0x00,  // version 2.4
      0x00, 0x00, 0x00, 0x00,  // time zone correction
      0x00, 0x00, 0x00, 0x00,  // timestamp accuracy
      0x00, 0x00, 0x01, 0x00,  // snap length 65536
      0x01, 0x00, 0x00, 0x00,  // Ethernet
  };
  EXPECT_EQ(out, expected);
}

TEST(PcapWriter, RecordIsHeaderThenFrameAppendedToWhatIsThere) {
  std::vector<uint8_t> out = {0xee};
  const std::vector<uint8_t> frame = {1, 2, 3};
  // The four values are seconds, microseconds, captured length and original length. 1234 is
  // 0x04d2, so it appears as d2 04 00 00.
  ASSERT_TRUE(writePcapRecord(out, {0x01020304, 1234, 3, 3}, frame));
  const std::vector<uint8_t> expected = {
      0xee,                                            // earlier content kept
      0x04, 0x03, 0x02, 0x01, 0xd2, 0x04, 0x00, 0x00,  //
      0x03, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,  //
      1,    2,    3,
  };
  EXPECT_EQ(out, expected);
}

// The captured length must equal the frame's size and must not exceed the original length. A
// refusal leaves the vector untouched, so a stream being built never holds half a record.
TEST(PcapWriter, RefusesInconsistentLengthsAndWritesNothing) {
  const std::vector<uint8_t> frame(10, 0xab);
  struct Case {
    const char* name;
    uint32_t captured;
    uint32_t original;
    bool accepted;
  };
  const Case cases[] = {
      {"captured shorter than frame", 9, 10, false},
      {"captured longer than frame", 11, 11, false},
      {"captured above wire length", 10, 9, false},
      {"truncated capture of a longer frame", 10, 1500, true},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    EXPECT_EQ(writePcapRecord(out, {0, 0, c.captured, c.original}, frame), c.accepted) << c.name;
    EXPECT_EQ(out.size(), c.accepted ? pcapRecordHeaderSize + frame.size() : 0u) << c.name;
  }
}

// The snap length of 65536 in the file header is not enforced per record.
TEST(PcapWriter, FrameBeyondSnapLengthIsWrittenWhole) {
  const std::vector<uint8_t> frame(70'000, 0x5a);
  std::vector<uint8_t> out;
  ASSERT_TRUE(writePcapRecord(out, {0, 0, 70'000, 70'000}, frame));
  ASSERT_EQ(out.size(), pcapRecordHeaderSize + 70'000);
  // 70000 = 0x00011170 in both length fields.
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 8, out.begin() + 16),
            (std::vector<uint8_t>{0x70, 0x11, 0x01, 0x00, 0x70, 0x11, 0x01, 0x00}));
  EXPECT_EQ(out.back(), 0x5a);
}

}  // namespace
}  // namespace ixsentry
