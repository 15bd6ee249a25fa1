// The readers of wire/'s texts: they take exactly what the writers write.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wire/base64.h"
#include "wire/rfc3339_time.h"

namespace ixsentry {
namespace {

TEST(RFC3339, DaemonNotationIsReadAndNormalisedToUTC) {
  struct Case {
    const char* text;
    int64_t seconds;
    uint32_t nanoseconds;
  };
  // The case with +01:30 shows the conversion: 13:30:05 less 90 minutes is 12:00:05 UTC, the same
  // second as its neighbours, and the offset in the result is 0.
  for (const Case& c : std::vector<Case>{
           {"1970-01-01T00:00:00Z", 0, 0},
           {"2021-03-01T12:00:05.00012Z", 1614600005, 120000},
           {"2021-03-01T12:00:05.1Z", 1614600005, 100000000},
           {"2021-03-01T12:00:05.000000001Z", 1614600005, 1},
           {"2024-02-29T23:59:59Z", 1709251199, 0},
           {"2021-03-01T13:30:05+01:30", 1614600005, 0},
           {"2106-02-07T06:28:15Z", 4294967295, 0},
       }) {
    Result<CaptureTime> when = parseRFC3339(c.text);
    ASSERT_TRUE(when) << c.text << ": " << when.error().message;
    EXPECT_EQ(when->unixSeconds, c.seconds) << c.text;
    EXPECT_EQ(when->nanoseconds, c.nanoseconds) << c.text;
    EXPECT_EQ(when->utcOffsetSeconds, 0) << c.text;
  }
  // Each text breaks one rule: capital T and Z, two-digit fields, real dates (2023 has no 29
  // February), minutes and seconds up to 59, digits after a point, an offset below 24 hours with a
  // colon, and nothing before or after the time.
  for (const char* bad :
       {"2021-03-01t12:00:05Z", "2021-03-01T12:00:05z", "2021-3-01T12:00:05Z", "2023-02-29T00:00:00Z",
        "2021-03-01T12:60:05Z", "2021-03-01T12:00:60Z", "2021-03-01T12:00:05.Z", "2021-03-01T12:00:05+24:00",
        "2021-03-01T12:00:05+0100", "2021-03-01 12:00:05Z", " 2021-03-01T12:00:05Z", "2021-03-01T12:00:05ZZ"}) {
    Result<CaptureTime> when = parseRFC3339(bad);
    ASSERT_FALSE(when) << bad;
    EXPECT_FALSE(when.error().message.empty()) << bad;
  }
}

TEST(Base64, OnlyCanonicalPaddedTextDecodes) {
  EXPECT_EQ(decodeBase64(""), std::vector<uint8_t>{});
  EXPECT_EQ(decodeBase64("AQ=="), std::vector<uint8_t>{1});
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(decodeBase64("AQI="), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(decodeBase64("+/+/"), (std::vector<uint8_t>{0xfb, 0xff, 0xbf}));
  // Unused bits must be zero. "AQ==" decodes to 1, whereas "AR==" would give the same byte with a
  // stray bit set, and "AQJ=" differs from "AQI=" in the same way. Missing pads, text after a pad,
  // the URL alphabet and white space are refused as well.
  for (const char* bad : {"AQ", "AQ=", "AR==", "AQJ=", "A===", "====", "AQ==AQ==", "-_-_", "AQ I", "AQ==\n"}) {
    Result<std::vector<uint8_t>> bytes = decodeBase64(bad);
    ASSERT_FALSE(bytes) << bad;
    EXPECT_FALSE(bytes.error().message.empty()) << bad;
  }
}

}  // namespace
}  // namespace ixsentry
