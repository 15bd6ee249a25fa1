#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "upload/submit.h"

namespace ixsentry {
namespace {

TEST(ByteCountIEC, PrintsStepsOfOneThousandRoundedAfterChoosingTheUnit) {
  struct Case {
    int64_t count;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {-1, "-1 B"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808 B"},
      {1000, "1.0 KB"},
      {1250, "1.2 KB"},  // an exact tie goes to the even digit
      {1350, "1.4 KB"},  // 1.35 is just above the tie in binary
      {1536, "1.5 KB"},
      {999'999, "1000.0 KB"},  // unit chosen before rounding
      {1'000'000, "1.0 MB"},
      {1'230'000, "1.2 MB"},
      {123'460'000, "123.5 MB"},
      {1'000'000'000, "1.0 GB"},
      {1'000'000'000'000'000'000, "1.0 EB"},
      {std::numeric_limits<int64_t>::max(), "9.2 EB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ByteCountIEC(c.count), c.text) << c.count;
  }
}

}  // namespace
}  // namespace ixsentry
