#include "tools/orlinde/events.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/orlinde/errors.h"

namespace orlinde::cli {
namespace {

namespace fs = std::filesystem;

TEST(FormatEvent, ShowsTheHeadingAndTheMessageLineByLine) {
  std::string entry =
      R"({"time":"2025-01-02T03:04:05.000006Z","type":"error","source":"Orlinde","event_id":1,)"
      R"("pid":42,"tid":43,"message":"Method: Orlinde.GetContent\r\n Thread ID: 0x2B\r\n )"
      R"(Err.Number: 94\r\n Err.Description: Invalid use of Null\r\n Err.Source: "})";
  EXPECT_EQ(FormatEvent(entry),
            "2025-01-02T03:04:05.000006Z  error  Orlinde  (event 1, pid 42, thread 43)\n"
            "    Method: Orlinde.GetContent\n"
            "     Thread ID: 0x2B\n"
            "     Err.Number: 94\n"
            "     Err.Description: Invalid use of Null\n"
            "     Err.Source: \n");
}

TEST(FormatEvent, NamesNumericTypesAndShowsOtherLinesAsTheyAre) {
  EXPECT_EQ(FormatEvent(R"({"time":"t","type":2,"source":"S","message":"m"})"),
            "t  warning  S\n    m\n");
  EXPECT_EQ(FormatEvent("not json"), "(not an event-log entry) not json\n");
  EXPECT_EQ(FormatEvent("[1,2]"), "(not an event-log entry) [1,2]\n");
}

class EventsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = fs::temp_directory_path() / ("orlinde-events-" + std::to_string(::getpid()));
    std::ofstream out(path_);
    for (int i = 1; i <= 3; ++i) {
      out << R"({"time":"t)" << i << R"(","type":"error","source":"S","message":"entry )" << i
          << "\"}\n";
    }
    out << R"({"time":"t4","type":"error","source":"S","message":"no line feed yet"})";
  }
  void TearDown() override { fs::remove(path_); }
  fs::path path_;
};

TEST_F(EventsFile, PrintsEveryEntryOrTheLastN) {
  std::ostringstream all;
  RunEvents({path_, std::nullopt, false}, all);
  for (const char* m : {"entry 1", "entry 2", "entry 3", "no line feed yet"}) {
    EXPECT_NE(all.str().find(m), std::string::npos) << m;
  }
  std::ostringstream last;
  RunEvents({path_, 2, false}, last);
  EXPECT_EQ(last.str(), "t3  error  S\n    entry 3\n\nt4  error  S\n    no line feed yet\n\n");
}

TEST(EventLogPath, PrefersTheOptionThenTheEnvironment) {
  ::setenv("ORLINDE_EVENTLOG", "/tmp/from-env.jsonl", 1);
  EXPECT_EQ(EventLogPath("/tmp/option.jsonl"), fs::path("/tmp/option.jsonl"));
  EXPECT_EQ(EventLogPath(""), fs::path("/tmp/from-env.jsonl"));
  ::unsetenv("ORLINDE_EVENTLOG");
  EXPECT_THROW(EventLogPath(""), Failure);
}

TEST(RunEvents, AMissingFilePrintsNothing) {
  std::ostringstream out;
  RunEvents({"/nonexistent/orlinde-events.jsonl", std::nullopt, false}, out);
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace orlinde::cli
