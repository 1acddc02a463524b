// GetUserLang inside a real context, with the real session component and with the double.
#include <gtest/gtest.h>

#include <string>

#include "tests/component/probe/probe_client.h"
#include "tests/support/erp_fixture.h"

namespace orlinde {
namespace {

using test::Utf8;

class GetUserLangTest : public test::ErpFixture {
 protected:
  // Only the probe is installed here, so a test works with the real session component until it
  // installs the double itself.
  void SetUp() override { probe::Install(*this); }
  struct Outcome {
    bool ok;
    std::string lang, err;
  };
  // S_OK is expected on every path: a refusal or a fault must reach the caller through the result
  // and the error text.
  Outcome Ask(std::u16string_view errIn = u"") {
    com::Bstr lang, err(errIn);
    com::VARIANT_BOOL ok = com::VARIANT_FALSE;
    EXPECT_EQ(probe::Create()->GetUserLang(lang.inout(), Db().get(), err.inout(), &ok), com::S_OK);
    return {ok != 0, Utf8(lang.str()), Utf8(err.str())};
  }
};

TEST_F(GetUserLangTest, AnswersTheUsersLanguageAndVotesComplete) {
  for (const char16_t* code : {u"S", u"T"}) {
    SetUserLang(code);
    const Outcome o = Ask(u"passed in");
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.lang, Utf8(code));
    // Text already present is no failure for this method, whereas MakeLog refuses to go on with
    // it.
    EXPECT_EQ(o.err, "passed in");
  }
  // One committed mark for each of the two language codes.
  EXPECT_EQ(probe::Marks(*this), 2);
  EXPECT_TRUE(EventLogEntries().empty());
}

TEST_F(GetUserLangTest, UnknownUserGivesTheSessionComponentsTextAndAborts) {
  RemoveUser();
  const Outcome o = Ask();
  EXPECT_FALSE(o.ok);
  // Only the user's name is looked for, because the wording belongs to the session component.
  EXPECT_NE(o.err.find(Utf8(UserName())), std::string::npos) << o.err;
  EXPECT_EQ(probe::Marks(*this), 0);
  EXPECT_TRUE(EventLogEntries().empty());
}

TEST_F(GetUserLangTest, FaultGivesItsOwnErrorTextAndAborts) {
  // The double registers under the real component's ProgID, so from here on it is the one that
  // answers.
  probe::InstallSessionDouble();
  probe::Script(u"Fault", u"QueryUserLang");
  const Outcome o = Ask();
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.err, "-2147467259-scripted fault-SmUserDouble-Share_Bus.GetUserLang");
  const auto messages = EventLogMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("Method: Share_Bus.GetUserLang\r\n", 0), 0u);
  EXPECT_EQ(probe::Marks(*this), 0);
}

TEST_F(GetUserLangTest, FalseAnswerKeepsWhatTheSessionComponentWrote) {
  probe::InstallSessionDouble();
  probe::Script(u"LangAnswer", u"0");
  probe::Script(u"Err", u"无此用户");
  const Outcome o = Ask();
  EXPECT_FALSE(o.ok);
  // A False answer is not a fault, so the text arrives without number, source or method label.
  EXPECT_EQ(o.err, "无此用户");
}

}  // namespace
}  // namespace orlinde
