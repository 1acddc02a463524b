// The one date conversion and the value layers that use it, over the boundary cases.
#include "platform/base/dates.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/ado/postgresql/pg_values.h"
#include "platform/com/utf.h"
#include "platform/com/variant.h"

namespace {

struct Case {
  double date;
  const char* seconds;  // as the DATE is shown to the second
  const char* micros;   // as PostgreSQL is given it
};

// Before the epoch the whole part counts days back while the time runs forward; a time that
// rounds up to a full day moves the day away from the epoch.
const Case kCases[] = {
    {0.0, "1899-12-30 00:00:00", "1899-12-30 00:00:00"},
    {0.5, "1899-12-30 12:00:00", "1899-12-30 12:00:00"},
    {-0.5, "1899-12-30 12:00:00", "1899-12-30 12:00:00"},
    {1.0, "1899-12-31 00:00:00", "1899-12-31 00:00:00"},
    {-1.0, "1899-12-29 00:00:00", "1899-12-29 00:00:00"},
    {-1.25, "1899-12-29 06:00:00", "1899-12-29 06:00:00"},
    {-1.9999999, "1899-12-28 00:00:00", "1899-12-29 23:59:59.991360"},
    {-1.999999999999, "1899-12-28 00:00:00", "1899-12-28 00:00:00"},
    {1.9999999, "1900-01-01 00:00:00", "1899-12-31 23:59:59.991360"},
    {2.0, "1900-01-01 00:00:00", "1900-01-01 00:00:00"},
    {36526.0, "2000-01-01 00:00:00", "2000-01-01 00:00:00"},
    {45351.0 + 86399.0 / 86400.0, "2024-02-29 23:59:59", "2024-02-29 23:59:59"},
    {-657434.0, "0100-01-01 00:00:00", "0100-01-01 00:00:00"},
    {2958465.0, "9999-12-31 00:00:00", "9999-12-31 00:00:00"},
    {2958465.5, "9999-12-31 12:00:00", "9999-12-31 12:00:00"},
};

TEST(DatesTest, SplitAtTheBoundaries) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.seconds);
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    ASSERT_EQ(std::sscanf(c.seconds, "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &sec), 6);
    const base::DateParts p = base::SplitDate(c.date, 86400);
    EXPECT_EQ(p.date.year, y);
    EXPECT_EQ(p.date.month, static_cast<unsigned>(mo));
    EXPECT_EQ(p.date.day, static_cast<unsigned>(d));
    EXPECT_EQ(p.timeUnits, h * 3600 + mi * 60 + sec);
  }
}

TEST(DatesTest, TheValueLayersAgree) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.seconds);
    // The variant's text drops a midnight time and shows a time alone on the epoch.
    com::Variant date;
    date.raw().vt = com::VT_DATE;
    date.raw().date = c.date;
    com::Variant text;
    ASSERT_EQ(com::VariantChangeType(text.out(), &date.raw(), 0, com::VT_BSTR), com::S_OK);
    std::string expected = c.seconds;
    if (expected.ends_with(" 00:00:00")) expected.resize(10);
    if (expected.starts_with("1899-12-30 ")) expected = expected.substr(11);
    EXPECT_EQ(com::Utf16ToUtf8(com::BstrView(text.raw().bstrVal)), expected);

    EXPECT_EQ(ado::postgresql::FormatTimestamp(c.date), c.micros);
  }
}

TEST(DatesTest, MadeFromTheCalendarAndBack) {
  struct Made {
    base::CivilDate day;
    double fraction;
    double date;
  };
  const Made made[] = {
      {{1899, 12, 30}, 0.0, 0.0},       {{1899, 12, 29}, 0.25, -1.25},
      {{1900, 1, 1}, 0.5, 2.5},         {{100, 1, 1}, 0.0, -657434.0},
      {{9999, 12, 31}, 0.0, 2958465.0}, {{1600, 2, 29}, 0.0, -109512.0},
  };
  for (const Made& m : made) {
    SCOPED_TRACE(m.date);
    EXPECT_DOUBLE_EQ(base::MakeDate(m.day, m.fraction), m.date);
    const base::DateParts back = base::SplitDate(m.date, 86400);
    EXPECT_EQ(back.date.year, m.day.year);
    EXPECT_EQ(back.date.month, m.day.month);
    EXPECT_EQ(back.date.day, m.day.day);
  }
  EXPECT_TRUE(base::IsCivilDate(2024, 2, 29));
  EXPECT_FALSE(base::IsCivilDate(2023, 2, 29));
  EXPECT_FALSE(base::IsCivilDate(2024, 4, 31));
  EXPECT_FALSE(base::IsCivilDate(2024, 13, 1));
  EXPECT_FALSE(base::IsCivilDate(2024, 1, 0));
}

}  // namespace
