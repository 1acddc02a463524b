/*
 * Converts between day counts, calendar dates and the double that holds a DATE. Both civil
 * conversions count years from March 1, which puts the leap day last in its year, and group them
 * in eras of 400 years (146097 days). SplitDate settles the rounding before it derives the
 * calendar day, and IsCivilDate tests a date by a round trip through the pair.
 */
#include "platform/base/dates.h"

#include <cmath>

namespace base {

// Howard Hinnant's algorithms, exact for every day of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Integer division truncates toward zero, so negative years are shifted first to get the floor:
  // year -1 gives era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

CivilDate CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

DateParts SplitDate(double date, std::int64_t unitsPerDay) {
  // -0.25 truncates to day 0 with 0.25 left over, so it reads as 06:00 of the epoch day, as 0.25
  // does.
  const double whole = std::trunc(date);
  auto units = static_cast<std::int64_t>(
      std::llround(std::fabs(date - whole) * static_cast<double>(unitsPerDay)));
  auto serial = static_cast<std::int64_t>(whole);
  if (units >= unitsPerDay) {
    units -= unitsPerDay;
    serial += date < 0 ? -1 : 1;
  }
  return {serial, CivilFromDays(serial + kDateEpochDays), units};
}

double MakeDate(const CivilDate& date, double timeFraction) {
  const auto serial =
      static_cast<double>(DaysFromCivil(date.year, date.month, date.day) - kDateEpochDays);
  return serial < 0 ? serial - timeFraction : serial + timeFraction;
}

bool IsCivilDate(std::int64_t year, unsigned month, unsigned day) {
  if (month < 1 || month > 12 || day < 1 || day > 31) return false;
  // February 30, 2023 comes back as March 2, and the mismatch shows it does not exist.
  const CivilDate back = CivilFromDays(DaysFromCivil(year, month, day));
  return back.month == month && back.day == day;
}

}  // namespace base
