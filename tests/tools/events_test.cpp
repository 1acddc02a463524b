/*
 * Checks how event-log entries are turned into readable text and where they are read from.
 * FormatEvent is tested on single JSON lines, and JournalEntryAsJson through FormatEvent, so
 * journal fields must yield the same layout as file entries. The RunEvents tests read an empty
 * journal directory, a small file written by the EventsFile fixture, and a path that does not
 * exist. EventLogPath is checked for the order in which it picks its source.
 */
#include "tools/orlinde/events.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "testing/scratch.h"
#include "tools/orlinde/errors.h"

namespace orlinde::cli {
namespace {

namespace fs = std::filesystem;

// Leaves `named` at its default, so the file counts as one that the environment supplied and may
// be missing.
EventsOptions FileOptions(const fs::path& file, std::optional<std::size_t> last = std::nullopt) {
  EventsOptions options;
  options.file = file;
  options.last = last;
  return options;
}

TEST(FormatEvent, ShowsTheHeadingAndTheMessageLineByLine) {
  // In a raw string \r\n stays as four characters; the JSON parser turns them into the real line
  // break.
  std::string entry =
      R"({"time":"2025-01-02T03:04:05.000006Z","type":"error","source":"Orlinde","event_id":1,)"
      R"("pid":42,"tid":43,"message":"Method: Orlinde.GetContent\r\n Thread ID: 0x2B\r\n )"
      R"(Err.Number: 94\r\n Err.Description: Invalid use of Null\r\n Err.Source: "})";
  // The space that starts the report's later lines is kept, so they stand five columns in and the
  // first line four.
  EXPECT_EQ(FormatEvent(entry),
            "2025-01-02T03:04:05.000006Z  error  Orlinde  (event 1, pid 42, thread 43)\n"
            "    Method: Orlinde.GetContent\n"
            "     Thread ID: 0x2B\n"
            "     Err.Number: 94\n"
            "     Err.Description: Invalid use of Null\n"
            "     Err.Source: \n");
}

TEST(FormatEvent, NamesNumericTypesAndShowsOtherLinesAsTheyAre) {
  // Without event_id, pid and tid the heading drops its parentheses altogether.
  EXPECT_EQ(FormatEvent(R"({"time":"t","type":2,"source":"S","message":"m"})"),
            "t  warning  S\n    m\n");
  EXPECT_EQ(FormatEvent("not json"), "(not an event-log entry) not json\n");
  // Valid JSON that is not an object is treated like unreadable text.
  EXPECT_EQ(FormatEvent("[1,2]"), "(not an event-log entry) [1,2]\n");
}

// A caller's text cannot pass for another entry or move the cursor: only the report's own
// CR LF (or LF) break lines, every other control character shows escaped, heading included.
TEST(FormatEvent, ShowsControlCharactersEscaped) {
  struct Case {
    const char* json;
    const char* shown;
  };
  // In the first case the lone CR shows as \r, while CR LF and LF each start a new line. In a
  // heading even CR LF is escaped, since the heading must stay one line. An empty message still
  // prints its indented line. The last input holds a real escape byte and is not JSON, so the
  // fallback text has to be escaped too.
  const Case cases[] = {
      {R"({"time":"t","type":"error","source":"S","message":"a\rb\r\nc\nd"})",
       "t  error  S\n    a\\rb\n    c\n    d\n"},
      {R"({"time":"t","type":"error","source":"S","message":"x\u001b[2J\t\u0007\u007f"})",
       "t  error  S\n    x\\x1B[2J\\t\\x07\\x7F\n"},
      {R"({"time":"t\r\nforged","type":"error","source":"S\u001b","message":""})",
       "t\\r\\nforged  error  S\\x1B\n    \n"},
      {"broken\x1b[2J {", "(not an event-log entry) broken\\x1B[2J {\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(FormatEvent(c.json), c.shown);
  }
}

TEST(JournalEntryAsJson, GivesTheFileSinksFields) {
  // The timestamp counts microseconds: 1735095845 seconds are 2024-12-25 03:04:05 UTC, and 123456
  // is the fraction. MESSAGE starts with the source and a colon, which the result must drop
  // because the heading shows the source already.
  const std::map<std::string, std::string> fields = {
      {"__REALTIME_TIMESTAMP", "1735095845123456"},
      {"MESSAGE", "Felvaro.SM_User: Method: X\n Err.Number: 5"},
      {"PRIORITY", "3"},
      {"SYSLOG_IDENTIFIER", "Orlinde"},
      {"ORLINDE_SOURCE", "Felvaro.SM_User"},
      {"ORLINDE_EVENT_ID", "1"},
      {"ORLINDE_TYPE", "error"},
      {"_PID", "42"},
      {"TID", "43"},
  };
  EXPECT_EQ(FormatEvent(JournalEntryAsJson(fields)),
            "2024-12-25T03:04:05.123456Z  error  Felvaro.SM_User  (event 1, pid 42, thread 43)\n"
            "    Method: X\n     Err.Number: 5\n");
  // A plain syslog line under the identifier: its priority gives the type.
  EXPECT_EQ(FormatEvent(JournalEntryAsJson(
                {{"MESSAGE", "m"}, {"PRIORITY", "4"}, {"SYSLOG_IDENTIFIER", "Orlinde"}})),
            "  warning  Orlinde\n    m\n");
}

TEST(RunEvents, AnEmptyJournalPrintsNothing) {
  const test::TempDir dir("orlinde-journal");
  for (std::optional<std::size_t> last :
       {std::optional<std::size_t>(), std::optional<std::size_t>(3)}) {
    std::ostringstream out;
    EventsOptions options;
    options.journalDirectory = dir.path();
    options.last = last;
    RunEvents(options, out);
    EXPECT_EQ(out.str(), "");
  }
}

class EventsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream out(path_);
    for (int i = 1; i <= 3; ++i) {
      out << R"({"time":"t)" << i << R"(","type":"error","source":"S","message":"entry )" << i
          << "\"}\n";
    }
    // The last entry lacks its line feed, as when a writer is still busy; readers must count it
    // nonetheless.
    out << R"({"time":"t4","type":"error","source":"S","message":"no line feed yet"})";
  }
  test::TempDir dir_{"orlinde-events"};
  // Initialised from dir_, so it has to be declared after it.
  fs::path path_ = dir_ / "events.jsonl";
};

TEST_F(EventsFile, PrintsEveryEntryOrTheLastN) {
  std::ostringstream all;
  RunEvents(FileOptions(path_), all);
  for (const char* m : {"entry 1", "entry 2", "entry 3", "no line feed yet"}) {
    EXPECT_NE(all.str().find(m), std::string::npos) << m;
  }
  std::ostringstream last;
  RunEvents(FileOptions(path_, 2), last);
  // A blank line follows each entry. Of four entries the last two are t3 and the unterminated t4.
  EXPECT_EQ(last.str(), "t3  error  S\n    entry 3\n\nt4  error  S\n    no line feed yet\n\n");
}

TEST(EventLogPath, PrefersTheOptionThenTheEnvironmentThenTheJournal) {
  const test::ScopedEnv env("ORLINDE_EVENTLOG", "/tmp/from-env.jsonl");
  EXPECT_EQ(EventLogPath("/tmp/option.jsonl"), fs::path("/tmp/option.jsonl"));
  EXPECT_EQ(EventLogPath(""), fs::path("/tmp/from-env.jsonl"));
  env.Set(std::nullopt);
  // With neither option nor variable the path is empty, which leaves the journal as the source.
  EXPECT_EQ(EventLogPath(""), fs::path());
}

// The environment's file may not be there yet (nothing logged); a file named on the command
// line must be.
TEST(RunEvents, AMissingFileIsAnErrorOnlyWhenNamed) {
  std::ostringstream out;
  RunEvents(FileOptions("/nonexistent/orlinde-events.jsonl"), out);
  EXPECT_EQ(out.str(), "");
  EventsOptions named = FileOptions("/nonexistent/orlinde-events.jsonl");
  named.named = true;
  try {
    RunEvents(named, out);
    // Without this line the test would pass when RunEvents throws nothing.
    ADD_FAILURE() << "no error";
  } catch (const Failure& f) {
    EXPECT_STREQ(f.what(), "/nonexistent/orlinde-events.jsonl: No such file or directory");
  }
}

}  // namespace
}  // namespace orlinde::cli
