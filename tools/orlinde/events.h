// `orlinde events`: the event-log file (one JSON object per line) printed for people.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace orlinde::cli {

// One entry: a heading (time, type, source, event ID, process and thread) and the message,
// its CR LF line breaks shown as lines, indented. A line that is not an entry is shown as it
// is, marked as such.
std::string FormatEvent(std::string_view jsonLine);

// The file named by --file, else $ORLINDE_EVENTLOG; Failure when neither names one.
std::filesystem::path EventLogPath(const std::string& option);

struct EventsOptions {
  std::filesystem::path file;
  std::optional<std::size_t> last;  // only the last N entries
  bool follow = false;              // then wait for new entries until interrupted
};
void RunEvents(const EventsOptions& options, std::ostream& out);

}  // namespace orlinde::cli
