// The `orlinde events` reader: any line of an event-log file, and any journal fields, give a
// display in which no control character but the line feeds of its own layout reaches the
// terminal, every message line indented under its heading.
#include <map>
#include <string>
#include <string_view>

#include "tests/fuzz/fuzz_target.h"
#include "tools/orlinde/events.h"

namespace {

void CheckShown(const std::string& shown) {
  FUZZ_CHECK(!shown.empty() && shown.back() == '\n');
  for (char c : shown) {
    const auto u = static_cast<unsigned char>(c);
    FUZZ_CHECK(c == '\n' || (u >= 0x20 && u != 0x7F));
  }
  // Only the heading starts a line at the left margin.
  for (std::size_t nl = shown.find('\n'); nl + 1 < shown.size(); nl = shown.find('\n', nl + 1)) {
    FUZZ_CHECK(shown.compare(nl + 1, 4, "    ") == 0);
  }
}

}  // namespace

ORLINDE_FUZZ_TARGET(event_log) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string line(bytes.substr(0, bytes.find('\n')));
  CheckShown(orlinde::cli::FormatEvent(line));
  // The same bytes as journal fields: NAME=value, one per line.
  std::map<std::string, std::string> fields;
  for (std::size_t start = 0; start < bytes.size();) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view field = bytes.substr(start, end - start);
    std::size_t eq = field.find('=');
    if (eq != std::string_view::npos) {
      fields[std::string(field.substr(0, eq))] = std::string(field.substr(eq + 1));
    }
    start = end + 1;
  }
  CheckShown(orlinde::cli::FormatEvent(orlinde::cli::JournalEntryAsJson(fields)));
}
