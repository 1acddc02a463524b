// LogError: the one-line error text and the five-line report.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/com/error.h"
#include "platform/eventlog/eventlog.h"
#include "shared/share_bus.h"
#include "tests/support/erp_fixture.h"

namespace orlinde {
namespace {

using test::Utf8;

std::string ThreadHex() {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llX",
                static_cast<unsigned long long>(eventlog::CurrentThreadId()));
  return buf;
}

class LogErrorTest : public test::ErpFixture {};

TEST_F(LogErrorTest, NegativeNumberKeepsItsOwnMinusSign) {
  const com::Error fault(-2147217843, u"Microsoft OLE DB Provider for SQL Server",
                         u"Login failed for user 'qc'.");
  EXPECT_EQ(Utf8(LogError(u"Orlinde.GetAQLRst", fault)),
            "-2147217843-Login failed for user 'qc'.-Microsoft OLE DB Provider for SQL "
            "Server-Orlinde.GetAQLRst");

  const auto entries = EventLogEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["message"].get<std::string>(),
            "Method: Orlinde.GetAQLRst\r\n Thread ID: 0x" + ThreadHex() +
                "\r\n Err.Number: -2147217843\r\n Err.Description: Login failed for user "
                "'qc'.\r\n Err.Source: Microsoft OLE DB Provider for SQL Server");
  EXPECT_EQ(entries[0]["source"], "Orlinde");
  EXPECT_EQ(entries[0]["event_id"], kEventId);
}

TEST_F(LogErrorTest, EmptyErrorKeepsAllFiveLines) {
  EXPECT_EQ(Utf8(LogError(u"Share_Bus.MakeLog", com::Error(0, u"", u""))), "0---Share_Bus.MakeLog");
  const auto messages = EventLogMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Method: Share_Bus.MakeLog\r\n Thread ID: 0x" + ThreadHex() +
                             "\r\n Err.Number: 0\r\n Err.Description: \r\n Err.Source: ");
}

TEST_F(LogErrorTest, ThreadIdHasNoLeadingZerosAndUpperCaseDigits) {
  LogError(u"X", com::Error(1, u"s", u"d"));
  const std::string m = EventLogMessages().at(0);
  const std::size_t at = m.find("Thread ID: 0x") + 13;
  const std::string hex = m.substr(at, m.find("\r\n", at) - at);
  ASSERT_FALSE(hex.empty());
  EXPECT_NE(hex[0], '0');
  EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << hex;
}

// A caller's text of any length gives a report of bounded size in its five-line shape: each
// of the label, description and source is cut, with a marker that says so (a database name
// of a million characters once wrote an entry of 2 MB).
TEST_F(LogErrorTest, TheCallersTextsAreCutInTheReportButNotInTheErrorText) {
  const std::u16string huge(1000000, u'库');
  const std::u16string label = u"GetCnnString.RegOpenKeyEx." + huge;
  const std::u16string text = LogError(label, com::Error(5, u"src" + huge, u"desc" + huge));
  EXPECT_EQ(text.size(), 1 + 1 + 4 + huge.size() + 1 + 3 + huge.size() + 1 + label.size());
  const std::string m = EventLogMessages().at(0);
  EXPECT_LT(m.size(), 3u * 3 * 4200);
  const std::string kept4096 = Utf8(std::u16string(4096 - 26, u'库'));
  const std::string cut = "… [cut: 1000026 characters in all]";
  EXPECT_EQ(m, "Method: GetCnnString.RegOpenKeyEx." + kept4096 + cut + "\r\n Thread ID: 0x" +
                   ThreadHex() + "\r\n Err.Number: 5\r\n Err.Description: desc" +
                   Utf8(std::u16string(4092, u'库')) + "… [cut: 1000004 characters in all]" +
                   "\r\n Err.Source: src" + Utf8(std::u16string(4093, u'库')) +
                   "… [cut: 1000003 characters in all]");
  // Short texts stay whole, without a marker.
  LogError(std::u16string(4096, u'a'), com::Error(1, u"s", u"d"));
  EXPECT_EQ(EventLogMessages().at(1).find("[cut"), std::string::npos);
}

TEST_F(LogErrorTest, TextComesBackWhenTheEventLogCannotBeWritten) {
  // A directory cannot take the entries; the caller still gets its text.
  std::u16string text;
  {
    const test::ScopedEnv eventLog("ORLINDE_EVENTLOG", Dir().string());
    text = LogError(u"Orlinde.CheckRight", com::Error(com::kErrObjectNotSet, u"Orlinde", u"x"));
  }
  EXPECT_EQ(Utf8(text), "91-x-Orlinde-Orlinde.CheckRight");
}

}  // namespace
}  // namespace orlinde
