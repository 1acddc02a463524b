// Dates of the automation kind (a DATE): days since 1899-12-30 as the whole part, the time of
// day as the fraction. Before the epoch the whole part counts days back while the time still
// runs forward: -1.25 is 1899-12-29 06:00. The fraction's sign follows the day's, so a time
// that rounds up to a full day moves away from the epoch: -1.9999999 is 1899-12-28 00:00.
// The one set of conversions for every value layer and provider.
#pragma once

#include <cstdint>

namespace base {

struct CivilDate {
  std::int64_t year;  // proleptic Gregorian; year 0 is 1 BC
  unsigned month;     // 1..12
  unsigned day;       // 1..31
};

// Days from 1970-01-01 to a date, and back (any date, no range check).
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day);
CivilDate CivilFromDays(std::int64_t days);

// 1899-12-30, the day a DATE counts from, in days from 1970-01-01.
inline constexpr std::int64_t kDateEpochDays = -25569;

// A DATE split into its calendar day and its time of day, the time rounded to whole units of
// 1/unitsPerDay of a day (86400: seconds; 86400000000: microseconds). A time that rounds up
// to a full day is 00:00 of the following day away from the epoch.
struct DateParts {
  std::int64_t serial;  // the DATE's day number after rounding (days since 1899-12-30)
  CivilDate date;
  std::int64_t timeUnits;  // 0 <= timeUnits < unitsPerDay
};
DateParts SplitDate(double date, std::int64_t unitsPerDay);

// The DATE of a calendar day and a time of day given as a fraction of a day in [0, 1).
double MakeDate(const CivilDate& date, double timeFraction);

// Whether a calendar day exists (February 30 does not). Years are not checked.
bool IsCivilDate(std::int64_t year, unsigned month, unsigned day);

}  // namespace base
