// The usage log's date text.
#include <gtest/gtest.h>

#include <ctime>

#include "component/usage_log.h"
#include "testing/scratch.h"

namespace orlinde {
namespace {

// Takes calendar values and stores what std::tm counts: years since 1900 and months from 0, so
// 2024 and 1 become 124 and 0. The weekday and day of the year stay 0, so a format that used them
// would print wrong values.
std::tm At(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return t;
}

TEST(UsageLogDateTest, TwentyFourHourClockWithLeadingZeros) {
  const std::pair<std::tm, const char*> cases[] = {
      {At(2024, 1, 5, 0, 0, 0), "2024-01-05 00:00:00"},  // midnight is hour 00
      {At(2024, 12, 31, 23, 59, 59), "2024-12-31 23:59:59"},
      {At(1999, 7, 9, 13, 4, 5), "1999-07-09 13:04:05"},
      {At(2000, 2, 29, 12, 0, 0), "2000-02-29 12:00:00"},
  };
  for (const auto& [t, expected] : cases) {
    EXPECT_EQ(test::Utf8(FormatLogDate(t)), expected);
  }
}

}  // namespace
}  // namespace orlinde
