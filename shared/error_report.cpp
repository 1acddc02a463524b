// LogError: a trapped fault becomes an event-log report and a one-line error text.
#include <cstdint>
#include <string>

#include "platform/base/text.h"
#include "platform/com/utf.h"
#include "platform/eventlog/eventlog.h"
#include "shared/share_bus.h"

namespace orlinde {
namespace {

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
    report.append(u"Method: ").append(label).append(u"\r\n");
    report.append(u" Thread ID: 0x").append(UpperHex(eventlog::CurrentThreadId())).append(u"\r\n");
    report.append(u" Err.Number: ").append(base::Decimal(fault.number())).append(u"\r\n");
    report.append(u" Err.Description: ").append(fault.description()).append(u"\r\n");
    report.append(u" Err.Source: ").append(fault.source());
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
