// LogError: a trapped fault becomes an event-log report and a one-line error text.
#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/base/text.h"
#include "platform/com/utf.h"
#include "platform/eventlog/eventlog.h"
#include "shared/share_bus.h"

namespace orlinde {
namespace {

// The caller's texts in a report are cut to this many UTF-16 units each, so that one call
// (a database name of a million characters, say) cannot write a report of megabytes.
constexpr std::size_t kReportPartLimit = 4096;

void AppendBounded(std::u16string* report, std::u16string_view part) {
  if (part.size() <= kReportPartLimit) {
    report->append(part);
    return;
  }
  std::size_t keep = kReportPartLimit;
  if (part[keep - 1] >= 0xD800 && part[keep - 1] <= 0xDBFF) --keep;  // not half a character
  report->append(part.substr(0, keep));
  report->append(u"… [cut: ")
      .append(
          base::Decimal(static_cast<std::int32_t>(std::min<std::size_t>(part.size(), 0x7FFFFFFF))))
      .append(u" characters in all]");
}

std::u16string UpperHex(std::uint64_t n) {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string s;
  do {
    s.insert(s.begin(), kDigits[n % 16]);
    n /= 16;
  } while (n != 0);
  return s;
}

}  // namespace

std::u16string LogError(std::u16string_view label, const com::Error& fault,
                        std::u16string_view eventSource) noexcept {
  // Each step on its own: a report that cannot be composed or written never costs the
  // caller its error text.
  std::u16string report;
  try {
    report.append(u"Method: ");
    AppendBounded(&report, label);
    report.append(u"\r\n");
    report.append(u" Thread ID: 0x").append(UpperHex(eventlog::CurrentThreadId())).append(u"\r\n");
    report.append(u" Err.Number: ").append(base::Decimal(fault.number())).append(u"\r\n");
    report.append(u" Err.Description: ");
    AppendBounded(&report, fault.description());
    report.append(u"\r\n");
    report.append(u" Err.Source: ");
    AppendBounded(&report, fault.source());
  } catch (...) {
  }
  try {
    eventlog::ReportEvent(eventSource, eventlog::EVENTLOG_ERROR_TYPE, kEventId, report);
  } catch (...) {
  }
  try {
    std::u16string text = base::Decimal(fault.number());
    text.append(u"-").append(fault.description());
    text.append(u"-").append(fault.source());
    text.append(u"-").append(label);
    return text;
  } catch (...) {
    return {};
  }
}

}  // namespace orlinde
