// `orlinde events`: the event log printed for people, from its file (one JSON object per
// line) or from the journal (the entries under the identifier Orlinde).
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace orlinde::cli {

// One entry: a heading (time, type, source, event ID, process and thread) and the message,
// its CR LF line breaks shown as lines, indented. Every other control character, in the
// message and the heading, is shown escaped (\r, \n, \t, \xNN), so that no text of a caller's
// can pass for another entry or move the terminal's cursor. A line that is not an entry is
// shown escaped too, marked as such.
std::string FormatEvent(std::string_view jsonLine);

// A journal entry's fields as the JSON line of the file sink, for FormatEvent.
std::string JournalEntryAsJson(const std::map<std::string, std::string>& fields);

// The file named by --file, else $ORLINDE_EVENTLOG; empty when neither names one, which means
// the journal.
std::filesystem::path EventLogPath(const std::string& option);

struct EventsOptions {
  std::filesystem::path file;              // empty: the journal
  std::optional<std::size_t> last;         // only the last N entries
  bool follow = false;                     // then wait for new entries until interrupted
  bool named = false;                      // the file was named on the command line: it must exist
  std::filesystem::path journalDirectory;  // a journal directory instead of the system's
};
// Failure when the file named does not exist or cannot be read, or the journal cannot be
// opened.
void RunEvents(const EventsOptions& options, std::ostream& out);

}  // namespace orlinde::cli
