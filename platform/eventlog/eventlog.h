// The event log: one call writes one error entry from an event source. Thread-safe.
//
// Every entry of the installation appears under the one identifier "Orlinde", whatever its
// source (the component's, a sibling component's). Sinks, the first that is there:
//   - ORLINDE_EVENTLOG names a file: each entry is appended to it as one JSON line
//     {"time","type","source","event_id","pid","tid","message"} with one write(2) per entry.
//     The file is created with mode 0600; it is opened without following a link and without
//     blocking, and used only when it is a regular file of this process's user that group and
//     others cannot write, in directories as safe as the registry's. A file that cannot be
//     appended to is reported once on standard error, and its entries go there.
//   - the journal (its native socket, ORLINDE_JOURNAL_SOCKET for another): MESSAGE, PRIORITY,
//     SYSLOG_IDENTIFIER=Orlinde, SYSLOG_PID, TID, ORLINDE_SOURCE, ORLINDE_EVENT_ID and
//     ORLINDE_TYPE; `journalctl -t Orlinde` shows every source.
//   - syslog through /dev/log (ORLINDE_SYSLOG_SOCKET names another, and alone skips the
//     journal): facility user, severity err / warning / info, tag Orlinde, the text led by
//     "<source>: " for any other source than Orlinde.
//   - standard error, one write per entry, its lines indented, control characters as \xNN.
// Writing never throws and never fails the caller; a journal or syslog daemon that is there
// but cannot take the entry now (a full queue) loses it rather than block the caller.
//
// The JSON "type" is "error", "warning" or "information" (the number for any other type);
// "time" is UTC, e.g. "2024-05-01T10:20:30.123456Z"; the message keeps its CR LF (as \r\n).
// In the journal and syslog CR LF become LF, since journald shows a message holding CR as
// binary data.
#pragma once

#include <cstdint>
#include <string_view>

namespace eventlog {

inline constexpr std::uint16_t EVENTLOG_ERROR_TYPE = 1;
inline constexpr std::uint16_t EVENTLOG_WARNING_TYPE = 2;
inline constexpr std::uint16_t EVENTLOG_INFORMATION_TYPE = 4;

// Returns true when the entry reached the file, the journal or syslog (not standard error).
bool ReportEvent(std::u16string_view source, std::uint16_t type, std::uint32_t eventId,
                 std::u16string_view message) noexcept;

// The identifier of the calling operating-system thread (gettid).
std::uint64_t CurrentThreadId() noexcept;

}  // namespace eventlog
