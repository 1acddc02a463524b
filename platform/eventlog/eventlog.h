// The event log: one call writes one error entry from an event source. Thread-safe.
//
// Default sink: the system log through the local syslog socket, under the source's own name
// (the host process's openlog settings are left alone), newlines kept. When ORLINDE_EVENTLOG
// names a file, each entry is appended to it as one JSON line
// {"time","type","source","event_id","pid","tid","message"} with one write(2) per entry;
// the file is created with mode 0600. Writing never throws and never fails the caller: with
// no sink the entry is lost.
//
// The JSON "type" is "error", "warning" or "information" (the number for any other type);
// "time" is UTC, e.g. "2024-05-01T10:20:30.123456Z"; the message keeps its CR LF (as \r\n).
// The syslog entry is facility user, severity err / warning / info, tag = the source; its
// CR LF become LF, since journald shows a message holding CR as binary data. A full syslog
// queue loses the entry rather than block the caller. ORLINDE_SYSLOG_SOCKET names another
// socket than /dev/log (for tests).
#pragma once

#include <cstdint>
#include <string_view>

namespace eventlog {

inline constexpr std::uint16_t EVENTLOG_ERROR_TYPE = 1;
inline constexpr std::uint16_t EVENTLOG_WARNING_TYPE = 2;
inline constexpr std::uint16_t EVENTLOG_INFORMATION_TYPE = 4;

// Returns true when the entry reached a sink.
bool ReportEvent(std::u16string_view source, std::uint16_t type, std::uint32_t eventId,
                 std::u16string_view message) noexcept;

// The identifier of the calling operating-system thread (gettid).
std::uint64_t CurrentThreadId() noexcept;

}  // namespace eventlog
