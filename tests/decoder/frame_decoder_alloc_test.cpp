// Every captured frame passes through the decoder, so decoding, and making
// the text of a failing frame, must not touch the heap: records, layer list
// and error text buffer are made once per decoder.
// Linked with the allocation counter, which replaces the global operator new.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "decoder/frame_decoder.h"
#include "support/allocation_counter.h"
#include "support/frame_builder.h"

namespace ixsentry {
namespace {

std::vector<std::vector<uint8_t>> mixedFrames() {
  const std::string_view eth4 = "01005e0000fb 020000000001 0800 ";
  const std::string_view eth6 = "333300000016 020000000001 86dd ";
  const std::string_view ip6 = "fe800000000000000000000000000001 ff020000000000000000000000000016 ";
  std::vector<std::string> frames = {
      // STP over LLC, padded
      "0180c2000000 020000000001 0026 424203 0000 00 00 8000020000000001 00000000 8000020000000001 8001 0000 1400 "
      "0200 0f00 00000000 00000000",
      // mDNS over IPv4
      std::string(eth4) + "4500 0024 1234 0000 01 11 0000 c0000201 e00000fb 14e9 14e9 0010 0000 0000 0000",
      // MLDv2 report behind Hop-by-Hop
      std::string(eth6) + "60000000 0024 00 01 " + std::string(ip6) +
          "3a00 0502 0000 0100 8f00 0000 0000 0001 04000000 ff0200000000000000000000000000fb",
      // TCP SYN with options
      std::string(eth4) +
          "4500 0030 1234 4000 40 06 0000 c0000201 c0000202 c001 0050 00000001 00000000 7002 faf0 "
          "0000 0000 020405b4 01030307",
      // IP in IP
      std::string(eth4) +
          "4500 0030 0001 0000 40 5e 0000 c0000201 e00000fb 4500 001c 0002 0000 40 11 0000 "
          "c0000201 e00000fb 0001 0002 0008 0000",
      // Failures: UDP length 5, IPv6 length 0 with an unknown next header, a
      // bounds failure, a short frame.
      std::string(eth4) + "4500 001c 1234 0000 01 11 0000 c0000201 e00000fb 0001 0002 0005 0000",
      std::string(eth6) + "60000000 0000 c8 01 " + std::string(ip6) + "0001 0002 0008 0000",
      std::string(eth6) + "6000 0000 0008",
      "00000000000000000000000000",
  };
  std::vector<std::vector<uint8_t>> out;
  for (const auto& frame : frames) out.push_back(testing::hexBytes(frame));
  return out;
}

TEST(FrameDecoderAllocationTest, DecodingMixedFramesDoesNotAllocate) {
  const auto frames = mixedFrames();
  FrameDecoder decoder;
  size_t failures = 0;
  uint64_t before = testing::allocationsSoFar();
  for (int round = 0; round < 100; ++round) {
    for (const auto& frame : frames) {
      // The caller logs every failure, so its text is part of the cost.
      if (decoder.decode(frame) == DecodeOutcome::Error && !decoder.errorText().empty()) ++failures;
    }
  }
  uint64_t after = testing::allocationsSoFar();
  EXPECT_EQ(after - before, 0u);
  // The mix really did take the error paths, text included.
  EXPECT_EQ(failures, 100u * 4);
}

}  // namespace
}  // namespace ixsentry
