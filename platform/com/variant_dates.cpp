/*
 * Converts DATE values to text and back. FormatDate splits the value into a day and whole seconds
 * and prints the parts that are present. ParseDate scans the date, then the time, refuses
 * leftovers and out-of-range fields, and joins the parts again.
 */
#include <cstdio>

#include "platform/base/dates.h"
#include "platform/base/text.h"
#include "platform/com/utf.h"
#include "platform/com/variant_detail.h"

namespace com::detail {

std::u16string FormatDate(DATE date) {
  const base::DateParts parts = base::SplitDate(date, 86400);
  const std::int64_t days = parts.serial, seconds = parts.timeUnits;
  char buf[64];
  int n = 0;
  // Day 0 with a time prints the time alone, so 0.5 gives "12:00:00"; 0.0 still prints its date,
  // so the text is not empty.
  if (days != 0 || seconds == 0) {
    n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(parts.date.year),
                      parts.date.month, parts.date.day);
  }
  if (seconds != 0) {
    n += std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), "%s%02d:%02d:%02d",
                       n ? " " : "", static_cast<int>(seconds / 3600),
                       static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
  }
  return Utf8ToUtf16(std::string_view(buf, static_cast<std::size_t>(n)));
}

std::optional<DATE> ParseDate(std::u16string_view text) {
  text = base::Trim(text);
  std::string s = Utf16ToUtf8(text);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, used = 0;
  bool haveDate = false, haveTime = false;
  const char* p = s.c_str();
  if (std::sscanf(p, "%4d-%2d-%2d%n", &y, &mo, &d, &used) == 3 ||
      std::sscanf(p, "%4d/%2d/%2d%n", &y, &mo, &d, &used) == 3) {
    haveDate = true;
    p += used;
    while (*p == ' ') ++p;
  }
  if (*p) {
    used = 0;
    // "12:30" fails the first pattern before its %n is reached, so `used` is set by the second.
    if (std::sscanf(p, "%2d:%2d:%2d%n", &h, &mi, &sec, &used) == 3 ||
        (used = 0, std::sscanf(p, "%2d:%2d%n", &h, &mi, &used) == 2)) {
      haveTime = true;
      p += used;
    }
  }
  if ((!haveDate && !haveTime) || *p) return std::nullopt;
  if (haveDate) {
    // Testing for values below 1 comes before the casts, where a negative number would wrap to a
    // large one.
    if (y < 100 || y > 9999 || mo < 1 || d < 1 ||
        !base::IsCivilDate(y, static_cast<unsigned>(mo), static_cast<unsigned>(d))) {
      return std::nullopt;  // e.g. February 30
    }
  }
  if (h < 0 || h > 23 || mi < 0 || mi > 59 || sec < 0 || sec > 59) return std::nullopt;
  // "18:00" gives 64800 / 86400 = 0.75, which is the whole result when there is no date.
  const double frac = (h * 3600 + mi * 60 + sec) / 86400.0;
  if (!haveDate) return frac;
  return base::MakeDate({y, static_cast<unsigned>(mo), static_cast<unsigned>(d)}, frac);
}

}  // namespace com::detail
