// MakeLog inside a real context and transaction.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "platform/complus/complus.h"
#include "tests/component/probe/probe_client.h"
#include "tests/support/erp_fixture.h"

namespace orlinde {
namespace {

using test::Utf16;
using test::Utf8;

constexpr char kNotInTransaction[] = "对象没有在事务中！(Object Not In Transction!)";

// Local time in the layout of the log's date column. The fields are zero-padded and run from year
// to second, so comparing two such strings as text compares the times.
std::string Now() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// "yyyy-mm-dd hh:nn:ss"
bool IsLogDate(const std::string& s) {
  // A 'd' stands for one digit and any other character for itself. "2024-01-05 9:03:00" fails on
  // length alone, having 18 characters instead of 19.
  const std::string shape = "dddd-dd-dd dd:dd:dd";
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (shape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != shape[i]) return false;
  }
  return true;
}

class MakeLogTest : public test::ErpFixture {
 protected:
  void SetUp() override { probe::Install(*this); }
  struct Outcome {
    com::HRESULT hr;
    bool ok;
    std::string err;
  };
  // The final vote is handed to the probe, which is the caller of MakeLog; 2 makes the caller's
  // transaction roll back. With inTransaction false the probe is created outside a transaction.
  Outcome Log(std::u16string_view desc, int finalVote = 0, std::u16string_view errIn = u"",
              bool inTransaction = true) {
    com::Bstr err(errIn);
    com::VARIANT_BOOL ok = com::VARIANT_FALSE;
    const com::HRESULT h =
        probe::Create(inTransaction)
            ->MakeLog(com::Bstr(desc).get(), Db().get(), finalVote, err.inout(), &ok);
    return {h, ok != 0, Utf8(err.str())};
  }
  // The tests index the columns in this order: 0 user, 1 date, 2 component, 3 description.
  std::vector<test::Row> Rows() const {
    return Query("SELECT UserName, Date, Component, LogDesc FROM SM_UseLog ORDER BY ID");
  }
};

TEST_F(MakeLogTest, WritesOneRowWithTheUserTheTimeAndTheComponent) {
  const std::string before = Now();
  const Outcome o = Log(u"新增物品质检文档:A-100");
  const std::string after = Now();
  EXPECT_EQ(o.hr, com::S_OK);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.err, "");
  const auto rows = Rows();
  // This has to be an ASSERT, as the lines below index the first row.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], UserName());
  const std::string date = Utf8(rows[0][1].value_or(u""));
  EXPECT_TRUE(IsLogDate(date)) << date;
  // The times taken before and after the call enclose the logged one. They have a resolution of
  // one second, so equal values must pass.
  EXPECT_LE(before, date);
  EXPECT_LE(date, after);
  EXPECT_EQ(rows[0][2], u"物品质检文档");
  EXPECT_EQ(rows[0][3], u"新增物品质检文档:A-100");
  EXPECT_EQ(probe::Marks(*this), 1);
}

TEST_F(MakeLogTest, QuotesInUserNameAndDescriptionAreStoredUnchanged) {
  // The doubled quote is SQL for a single one, so the stored name is O'Brien. The user must exist,
  // since MakeLog fails for an unknown one.
  Exec("INSERT INTO SM_User (UserName, Lang) VALUES ('O''Brien', 'S')");
  {
    // The other identity holds only inside these braces.
    complus::CallerIdentityScope who(u"O'Brien");
    // The text has an odd number of quotes, a semicolon and a comment mark. Pasted unescaped into
    // a statement it would end the literal early.
    EXPECT_TRUE(Log(u"修改 'A'1'; --").ok);
  }
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], u"O'Brien");
  EXPECT_EQ(rows[0][3], u"修改 'A'1'; --");
}

TEST_F(MakeLogTest, RowRollsBackWithTheCallersTransaction) {
  const Outcome o = Log(u"新增", /*finalVote=*/2);
  // MakeLog itself succeeded; its row is gone because it belonged to the caller's transaction.
  EXPECT_TRUE(o.ok);
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(probe::Marks(*this), 0);
}

TEST_F(MakeLogTest, NonEmptyErrorTextBeforeTheCallIsAFailure) {
  // The error text is an in/out argument and decides the outcome: text left over from an earlier
  // step stops the log entry and comes back unchanged.
  const Outcome o = Log(u"新增", 0, u"earlier message");
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.err, "earlier message");
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(probe::Marks(*this), 0);
}

TEST_F(MakeLogTest, UnknownUserFailsWithTheSessionComponentsText) {
  RemoveUser();
  const Outcome o = Log(u"新增");
  EXPECT_FALSE(o.ok);
  EXPECT_NE(o.err.find(Utf8(UserName())), std::string::npos) << o.err;
  EXPECT_TRUE(Rows().empty());
}

TEST_F(MakeLogTest, FailedInsertIsAFaultWithItsLabel) {
  // User and language can still be looked up without this table, so the call gets as far as the
  // insert before it fails.
  Exec("DROP TABLE SM_UseLog");
  const Outcome o = Log(u"新增");
  EXPECT_EQ(o.hr, com::S_OK);
  EXPECT_FALSE(o.ok);
  // The label with its leading "-" is 18 characters long; what precedes it depends on the database
  // error.
  EXPECT_EQ(o.err.substr(o.err.size() - 18), "-Share_Bus.MakeLog") << o.err;
  EXPECT_EQ(o.err[0], '-');  // the failing call's HRESULT
  const auto messages = EventLogMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("Method: Share_Bus.MakeLog\r\n", 0), 0u);
  EXPECT_EQ(probe::Marks(*this), 0);
}

class MakeLogDoubleTest : public MakeLogTest {
 protected:
  void SetUp() override {
    // The probe must be installed by the base class as well; the double then takes the place of
    // the real session component.
    MakeLogTest::SetUp();
    probe::InstallSessionDouble();
  }
};

TEST_F(MakeLogDoubleTest, OutsideATransactionTheLanguageIsAskedFirstAndNothingWritten) {
  const Outcome o = Log(u"新增", 0, u"", /*inTransaction=*/false);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.err, kNotInTransaction);
  // CurrentUserName is missing from the list, so the call stopped at the transaction check before
  // it asked for the user.
  EXPECT_EQ(Utf8(probe::ScriptedCalls()), "QueryUserLang;");
  EXPECT_TRUE(Rows().empty());
}

TEST_F(MakeLogDoubleTest, TextLeftByCurrentUserNameIsAFailure) {
  // The double writes this text in CurrentUserName although that call succeeds and returns a name.
  // QueryUserLang ignores it while it answers True, so the text alone makes MakeLog fail.
  probe::Script(u"Err", u"会话已过期");
  const Outcome o = Log(u"新增");
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.err, "会话已过期");
  EXPECT_EQ(Utf8(probe::ScriptedCalls()), "QueryUserLang;CurrentUserName;");
  EXPECT_TRUE(Rows().empty());
}

TEST_F(MakeLogDoubleTest, SessionFaultIsAFaultOfMakeLog) {
  // Only the named operation fails, so the language query passes first and the fault carries the
  // label of MakeLog, not of GetUserLang.
  probe::Script(u"Fault", u"CurrentUserName");
  const Outcome o = Log(u"新增");
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.err, "-2147467259-scripted fault-SmUserDouble-Share_Bus.MakeLog");
  EXPECT_TRUE(Rows().empty());
}

}  // namespace
}  // namespace orlinde
