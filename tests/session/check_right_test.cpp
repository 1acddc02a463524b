// CheckRight through the catalog, with a session component whose answers the test sets.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "component/qc_artqc.h"
#include "tests/component/probe/probe_client.h"
#include "tests/support/erp_fixture.h"

namespace orlinde {
namespace {

using test::Utf16;
using test::Utf8;

// One CheckRight call as its caller sees it. The HRESULT stays apart from the Boolean result
// because a refusal and a trapped fault both come back as S_OK with a False result.
struct CheckOutcome {
  com::HRESULT hr;
  bool result, read, edit;
  std::string err;
};

class CheckRightTest : public test::ErpFixture {
 protected:
  void SetUp() override { probe::InstallSessionDouble(); }
  // Each call gets a new object. The result starts as True, so a test that expects False also
  // proves that CheckRight wrote it.
  CheckOutcome Check(bool readIn, bool editIn, std::u16string_view errIn = u"") {
    com::VARIANT_BOOL read = readIn ? com::VARIANT_TRUE : com::VARIANT_FALSE;
    com::VARIANT_BOOL edit = editIn ? com::VARIANT_TRUE : com::VARIANT_FALSE;
    com::VARIANT_BOOL ok = com::VARIANT_TRUE;
    com::Bstr err(errIn);
    const com::HRESULT h = CreateQcArtQc()->CheckRight(&read, &edit, Db().get(), err.inout(), &ok);
    // VARIANT_TRUE is -1, not 1, so the flags are compared with zero.
    return {h, ok != 0, read != 0, edit != 0, Utf8(err.str())};
  }
};

// The name becomes part of the gtest test name, so it has to be unique within the suite and valid
// there.
struct GrantRow {
  const char* name;
  std::u16string grants;
  bool read, edit;
};
// gtest finds this by argument-dependent lookup, so it must stay in the namespace of GrantRow; a
// failure then shows the row's name.
void PrintTo(const GrantRow& c, std::ostream* os) {
  *os << c.name;
}

class CheckRightGrantTest : public CheckRightTest,
                            public ::testing::WithParamInterface<GrantRow> {};

TEST_P(CheckRightGrantTest, ReportsBothRightsFromTheGrantString) {
  const GrantRow& g = GetParam();
  probe::Script(u"Grants", g.grants);
  // Flags passed in the other way round, so that each one is seen to be written.
  const CheckOutcome o = Check(!g.read, !g.edit, u"passed in");
  EXPECT_EQ(o.hr, com::S_OK);
  EXPECT_TRUE(o.result);
  EXPECT_EQ(o.read, g.read);
  EXPECT_EQ(o.edit, g.edit);
  EXPECT_EQ(o.err, "passed in");
  // The double appends a name and ";" for each operation it enters, so this exact text means one
  // QueryRights and no question about language or user.
  EXPECT_EQ(Utf8(probe::ScriptedCalls()), "QueryRights;");
}

INSTANTIATE_TEST_SUITE_P(Grants, CheckRightGrantTest,
                         // How a grant string reads is rights_test's table; these show that
                         // each right reaches its own flag.
                         ::testing::Values(GrantRow{"both", u"11", true, true},
                                           GrantRow{"read_only", u"10", true, false},
                                           GrantRow{"maintain_without_read", u"01", false, false},
                                           GrantRow{"empty", u"", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CheckRightTest, FalseAnswerLeavesTheFlagsAndPassesTheTextOn) {
  // With "0" the double returns before it assigns a grant string. One flag goes in as True and the
  // other as False, so a reset as well as a grant would show.
  probe::Script(u"RightsAnswer", u"0");
  probe::Script(u"Err", u"会话已过期");
  const CheckOutcome o = Check(true, false);
  EXPECT_EQ(o.hr, com::S_OK);
  EXPECT_FALSE(o.result);
  EXPECT_TRUE(o.read);
  EXPECT_FALSE(o.edit);
  EXPECT_EQ(o.err, "会话已过期");
  EXPECT_TRUE(EventLogEntries().empty());
}

TEST_F(CheckRightTest, FaultWhileAskingIsTheMethodsErrorTextAndOneReport) {
  probe::Script(u"Fault", u"QueryRights");
  const CheckOutcome o = Check(true, true);
  EXPECT_EQ(o.hr, com::S_OK);
  EXPECT_FALSE(o.result);
  EXPECT_TRUE(o.read);
  EXPECT_TRUE(o.edit);
  // The parts are number, description, source and method label, joined by "-". The number is
  // E_FAIL, 0x80004005, read as a signed 32-bit integer.
  EXPECT_EQ(o.err, "-2147467259-scripted fault-SmUserDouble-Orlinde.CheckRight");
  const auto messages = EventLogMessages();
  ASSERT_EQ(messages.size(), 1u);
  // A search for the last match that may start no later than position 0 is a prefix test.
  EXPECT_EQ(messages[0].rfind("Method: Orlinde.CheckRight\r\n", 0), 0u);
}

TEST_F(CheckRightTest, SessionComponentThatCannotBeCreatedIsAFault) {
  ASSERT_EQ(com::RegisterServerLibrary(ORLINDE_LIB_SMDOUBLE, true), com::S_OK);
  const CheckOutcome o = Check(false, false);
  EXPECT_EQ(o.hr, com::S_OK);
  EXPECT_FALSE(o.result);
  // The label is 19 characters long with its leading "-". Only this tail is fixed here, since the
  // number and description come from the failed creation.
  EXPECT_EQ(o.err.substr(o.err.size() - 19), "-Orlinde.CheckRight") << o.err;
}

// Its vote is its own and in force when a client calls it: True commits, False aborts.
TEST_F(CheckRightTest, VotesCompleteWhenAnsweredAndAbortOtherwise) {
  probe::Install(*this);
  auto p = probe::Create();
  com::Bstr err;
  com::VARIANT_BOOL ok = com::VARIANT_FALSE;
  EXPECT_EQ(p->CallInner(com::Bstr(u"CheckRight").get(), Db().get(), Db().get(), err.out(), &ok),
            com::S_OK);
  EXPECT_EQ(ok, com::VARIANT_TRUE);
  // A mark stays only when the call's transaction commits. The first call leaves one, and the
  // count must still be 1 after the second call has aborted.
  EXPECT_EQ(probe::Marks(*this), 1);

  probe::Script(u"RightsAnswer", u"0");
  EXPECT_EQ(p->CallInner(com::Bstr(u"CheckRight").get(), Db().get(), Db().get(), err.out(), &ok),
            com::CONTEXT_E_ABORTED);
  // The variable still held True from the first call, so False was written even though the call
  // itself returned CONTEXT_E_ABORTED.
  EXPECT_EQ(ok, com::VARIANT_FALSE);
  EXPECT_EQ(probe::Marks(*this), 1);
}

}  // namespace
}  // namespace orlinde
