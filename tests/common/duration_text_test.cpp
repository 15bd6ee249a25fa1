#include "common/duration_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ixsentry {
namespace {

TEST(DurationText, EachFormTakesOnlyItsOwnTexts) {
  struct Case {
    const char* text;
    DurationForm form;
    long long seconds;  // 0: refused
  };
  const std::vector<Case> cases = {
      {"90s", DurationForm::CountAndUnit, 90},
      {"30m", DurationForm::CountAndUnit, 1800},
      {"24h", DurationForm::CountAndUnit, 86400},
      {"7d", DurationForm::CountAndUnit, 604800},
      {"0s", DurationForm::CountAndUnit, 0},
      {"-5m", DurationForm::CountAndUnit, 0},
      {"+5m", DurationForm::CountAndUnit, 0},
      {"90", DurationForm::CountAndUnit, 0},
      {"1h30m", DurationForm::CountAndUnit, 0},
      {"s", DurationForm::CountAndUnit, 0},
      // Counts stay where days of them still fit in milliseconds.
      {"106751991167d", DurationForm::CountAndUnit, 106751991167LL * 86400},
      {"106751991168s", DurationForm::CountAndUnit, 0},
      {"900", DurationForm::SecondsOrClock, 900},
      {"15m", DurationForm::SecondsOrClock, 900},
      {"2h30m", DurationForm::SecondsOrClock, 9000},
      {"1m30s", DurationForm::SecondsOrClock, 90},
      {"0", DurationForm::SecondsOrClock, 0},
      {"0m", DurationForm::SecondsOrClock, 0},
      {"-90", DurationForm::SecondsOrClock, 0},
      {"7d", DurationForm::SecondsOrClock, 0},
      {"1h30", DurationForm::SecondsOrClock, 0},
      {"1234567890s", DurationForm::SecondsOrClock, 0},  // more than nine digits in one part
      {"", DurationForm::SecondsOrClock, 0},
  };
  for (const Case& c : cases) {
    const std::optional<std::chrono::seconds> parsed = parseDuration(c.text, c.form);
    if (c.seconds == 0) {
      EXPECT_FALSE(parsed) << c.text;
    } else {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(parsed->count(), c.seconds) << c.text;
    }
  }
}

}  // namespace
}  // namespace ixsentry
