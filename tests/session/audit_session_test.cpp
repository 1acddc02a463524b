// Refusal texts in the scripts our users write: every lower-case letter of the Latin, Greek
// and Cyrillic alphabets in common use comes back upper-cased, accented letters included.
#include <gtest/gtest.h>

#include <string>

#include "resources/strings.h"
#include "component/messages.h"
#include "tests/support/erp_fixture.h"

namespace orlinde {
namespace {

using test::Utf8;

class ShowmsgScriptsTest : public test::ErpFixture {};

struct ScriptCase {
  const char* what;
  const char16_t* text;
  const char* expected;
};

TEST_F(ShowmsgScriptsTest, AccentedAndExtendedLettersAreUpperCased) {
  const ScriptCase cases[] = {
      {"Latin-1", u"µàþÿ", "ΜÀÞŸ"},
      {"Polish, Czech, Hungarian", u"ąćęłńśźżčřšžőű", "ĄĆĘŁŃŚŹŻČŘŠŽŐŰ"},
      {"Turkish dotless i, long s", u"ıſ", "IS"},
      {"pinyin tones", u"āáǎàēéěèīíǐìōóǒòūúǔùǖǘǚǜ", "ĀÁǍÀĒÉĚÈĪÍǏÌŌÓǑÒŪÚǓÙǕǗǙǛ"},
      {"Romanian", u"șțăâî", "ȘȚĂÂÎ"},
      {"Vietnamese", u"ơưạảấầẩẫậắằẳẵặẹẻẽếềểễệỉịọỏốồổỗộớờởỡợụủứừửữựỳỵỷỹ",
       "ƠƯẠẢẤẦẨẪẬẮẰẲẴẶẸẺẼẾỀỂỄỆỈỊỌỎỐỒỔỖỘỚỜỞỠỢỤỦỨỪỬỮỰỲỴỶỸ"},
      {"Greek with tonos and dialytika", u"άέήίόύώϊϋ", "ΆΈΉΊΌΎΏΪΫ"},
      {"Greek archaic letters", u"ϙϛϝϟϡ", "ϘϚϜϞϠ"},
      {"Ukrainian, Belarusian, Kazakh", u"ґєіїўғқңүұһә", "ҐЄІЇЎҒҚҢҮҰҺӘ"},
      {"Cyrillic supplement", u"ԁԃԑ", "ԀԂԐ"},
      // Upper-case letters and letters without a single upper-case form stay as they are.
      {"unchanged", u"ĀĸŉΐΰßÐ", "ĀĸŉΐΰßÐ"},
  };
  for (const ScriptCase& c : cases) {
    const resources::StringEntry entries[] = {{42, resources::kLangZhCn, c.text}};
    const resources::StringTable table(entries);
    EXPECT_EQ(Utf8(ShowmsgFrom(table, 42, u"S", u"")), c.expected) << c.what;
    EXPECT_EQ(Utf8(UpperCase(c.text)), c.expected) << c.what;
  }
  EXPECT_TRUE(EventLogEntries().empty());
}

}  // namespace
}  // namespace orlinde
