// Showmsg: language choice, upper-casing, placeholders, and faults.
#include "component/messages.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "resources/strings.h"
#include "shared/share_bus.h"
#include "tests/support/erp_fixture.h"

namespace orlinde {
namespace {

using test::Utf8;

class ShowmsgTest : public test::ErpFixture {};

struct LangCase {
  std::int32_t id;
  std::u16string lang;
  const char* text;
};

TEST_F(ShowmsgTest, OnlyExactlyTSelectsTheTraditionalTexts) {
  // For "T" the text is taken from the ID plus 10000, so 10040 reads 20040. Any other language
  // value, including an empty one, a lower-case letter or a padded "T", falls back to the base ID.
  const LangCase cases[] = {
      {10040, u"T", "對象沒有運行在事務中，請與管理員聯繫！"},
      {10090, u"T", "沒有讀物品質檢文檔的權限！"},
      {10100, u"T", "沒有物品質檢文檔的權限！"},
      {10040, u"S", "对象没有运行在事务中，请与管理员联系！"},
      {10090, u"", "没有读物品质检文档的权限！"},
      {10100, u"t", "没有维护物品质检文档的权限！"},
      {10100, u"TC", "没有维护物品质检文档的权限！"},
      {10090, u" T", "没有读物品质检文档的权限！"},
      {10090, u"Ｔ", "没有读物品质检文档的权限！"},  // full-width T
  };
  for (const LangCase& c : cases) {
    EXPECT_EQ(Utf8(Showmsg(c.id, c.lang, u"")), c.text) << c.id << " " << Utf8(c.lang);
  }
  EXPECT_TRUE(EventLogEntries().empty());
}

TEST_F(ShowmsgTest, MissingTextIsEmptyWithOneReport) {
  // The traditional offset is added to whatever ID comes in: 10050 leads to 20050, and 20040,
  // itself a traditional text, to 30040.
  const std::pair<std::int32_t, std::u16string> cases[] = {
      {10050, u"S"},  // no such base ID
      {10050, u"T"},  // nor its traditional partner
      {20040, u"T"},  // 30040 does not exist
  };
  // Counts the reports already checked, so that each case looks only at its own.
  std::size_t seen = 0;
  for (const auto& [id, lang] : cases) {
    EXPECT_EQ(Showmsg(id, lang, u"x"), u"") << id;
    const auto messages = EventLogMessages(seen);
    ASSERT_EQ(messages.size(), 1u) << id;
    EXPECT_EQ(messages[0].rfind("Method: Orlinde_Bas.Showmsg\r\n", 0), 0u);
    seen += messages.size();
  }
}

TEST_F(ShowmsgTest, TraditionalOffsetOverflowIsAFault) {
  // INT_MAX - 9999 is 2147473648; adding 10000 gives 2147483648, one more than a 32-bit signed
  // integer holds. The limit is thus tested at its first failing value.
  EXPECT_EQ(Showmsg(INT_MAX - 9999, u"T", u""), u"");
  const auto messages = EventLogMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find(" Err.Number: 6\r\n"), std::string::npos) << messages[0];
  // This call leaves a report of its own for the missing text, so it has to come after the count
  // above.
  EXPECT_EQ(Showmsg(INT_MAX - 9999, u"S", u""), u"");  // no overflow, but no such text
}

struct FormatCase {
  const char16_t* text;
  const char16_t* replacement;
  const char* expected;
};

TEST_F(ShowmsgTest, UpperCasesThenReplacesEveryPlaceholder) {
  // The order matters: upper-casing first turns "%s" into "%S", so one spelling is left to
  // replace. "article %s of %S" becomes "ARTICLE %S OF %S", and an empty replacement then leaves
  // two spaces in the middle and one at the end. Replacing first would upper-case the caller's
  // text too.
  const FormatCase cases[] = {
      {u"no placeholder", u"", "NO PLACEHOLDER"},
      {u"article %s of %S", u"", "ARTICLE  OF "},
      {u"%s%S%s", u"ab", "ababab"},  // the replacement is not upper-cased
      {u"a%Sb", u"%S", "A%SB"},      // nor searched again
      {u"%", u"x", "%"},
      {u"100% sure", u"x", "100% SURE"},
      {u"物品 %s 缺少", u"A-1", "物品 A-1 缺少"},
      {u"ąčș %s ωя", u"ą", "ĄČȘ ą ΩЯ"},  // every script, by the one upper-casing
  };
  for (const FormatCase& c : cases) {
    // A table with a single entry lets the test choose the text. Its ID is arbitrary but must
    // match the one passed to ShowmsgFrom, and the language "S" finds the kLangZhCn entry.
    const resources::StringEntry entries[] = {{42, resources::kLangZhCn, c.text}};
    const resources::StringTable table(entries);
    EXPECT_EQ(Utf8(ShowmsgFrom(table, 42, u"S", c.replacement)), c.expected);
  }
  EXPECT_TRUE(EventLogEntries().empty());
}

// Every lower-case letter of the Latin, Greek and Cyrillic alphabets in common use comes back
// upper-cased, accented letters included; nothing else changes.
TEST(UpperCaseTest, LettersOfTheCommonAlphabetsAndNothingElse) {
  struct ScriptCase {
    const char* what;
    const char16_t* text;
    const char* expected;
  };
  // A fixed distance between the cases would not do. ÿ (U+00FF) goes to Ÿ (U+0178) and µ to the
  // Greek capital Μ, both outside Latin-1, while ÷ lies among the lower-case letters and must not
  // become ×. ß would need two letters, so it stays.
  const ScriptCase cases[] = {
      {"ASCII", u"abc xyz 09 _-", "ABC XYZ 09 _-"},
      {"Latin-1", u"µàéþÿ÷ß", "ΜÀÉÞŸ÷ß"},
      {"Polish, Czech, Hungarian", u"ąćęłńśźżčřšžőű", "ĄĆĘŁŃŚŹŻČŘŠŽŐŰ"},
      {"Turkish dotless i, long s", u"ıſ", "IS"},
      {"pinyin tones", u"āáǎàēéěèīíǐìōóǒòūúǔùǖǘǚǜ", "ĀÁǍÀĒÉĚÈĪÍǏÌŌÓǑÒŪÚǓÙǕǗǙǛ"},
      {"Romanian", u"șțăâî", "ȘȚĂÂÎ"},
      {"Vietnamese", u"ơưạảấầẩẫậắằẳẵặẹẻẽếềểễệỉịọỏốồổỗộớờởỡợụủứừửữựỳỵỷỹ",
       "ƠƯẠẢẤẦẨẪẬẮẰẲẴẶẸẺẼẾỀỂỄỆỈỊỌỎỐỒỔỖỘỚỜỞỠỢỤỦỨỪỬỮỰỲỴỶỸ"},
      {"Greek", u"αβς", "ΑΒΣ"},
      {"Greek with tonos and dialytika", u"άέήίόύώϊϋ", "ΆΈΉΊΌΎΏΪΫ"},
      {"Greek archaic letters", u"ϙϛϝϟϡ", "ϘϚϜϞϠ"},
      {"Russian", u"абвёя", "АБВЁЯ"},
      {"Ukrainian, Belarusian, Kazakh", u"ґєіїўғқңүұһә", "ҐЄІЇЎҒҚҢҮҰҺӘ"},
      {"Cyrillic supplement", u"ԁԃԑ", "ԀԂԐ"},
      {"full-width Latin", u"ａｚ", "ＡＺ"},
      {"Chinese", u"没有读物品质检文档的权限！", "没有读物品质检文档的权限！"},
      // Upper-case letters and letters without a single upper-case form stay as they are.
      {"unchanged", u"ĀĸŉΐΰßÐ", "ĀĸŉΐΰßÐ"},
  };
  for (const ScriptCase& c : cases) {
    // The expected texts are UTF-8, so both sides are compared, and printed on a failure, in
    // readable form.
    EXPECT_EQ(Utf8(UpperCase(c.text)), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace orlinde
