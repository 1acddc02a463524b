#include "tools/orlinde/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orlinde::cli {
namespace {

TEST(DisplayWidth, CountsWideCharactersTwice) {
  struct Case {
    std::u16string text;
    int width;
  } cases[] = {
      {u"", 0},
      {u"SortID", 6},
      {u"外观检验", 8},                   // CJK ideographs
      {u"A-1001 螺栓", 11},               // mixed
      {u"！，", 4},                       // full-width punctuation
      {u"\u3000", 2},                     // ideographic space
      {u"ﾊﾝｶｸ", 4},                       // half-width katakana stay narrow
      {u"e\u0301", 1},                    // a combining accent takes no column
      {u"\U0001F600", 2},                 // an emoji as a surrogate pair
      {u"\U00020BB7", 2},                 // a CJK extension B ideograph (surrogate pair)
      {std::u16string(1, u'\xD800'), 1},  // a lone surrogate prints as one replacement mark
      {u"a\tb", 2},                       // controls take none
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DisplayWidth(c.text), c.width) << std::string(c.text.begin(), c.text.end());
  }
  EXPECT_EQ(DisplayWidth(std::string("物品 QC")), 7);
}

TEST(Base64, MatchesTheStandardVectors) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes(c.in.begin(), c.in.end());
    EXPECT_EQ(Base64Encode(bytes), c.out) << c.in;
  }
  std::vector<std::uint8_t> high{0xFF, 0xFE, 0x00, 0x80};
  EXPECT_EQ(Base64Encode(high), "//4AgA==");
}

TEST(SplitLines, BreaksAtEveryLineEnd) {
  using V = std::vector<std::u16string>;
  EXPECT_EQ(SplitLines(u"one"), V{u"one"});
  EXPECT_EQ(SplitLines(u"a\r\nb"), (V{u"a", u"b"}));
  EXPECT_EQ(SplitLines(u"a\nb\rc"), (V{u"a", u"b", u"c"}));
  EXPECT_EQ(SplitLines(u"a\r\n"), (V{u"a", u""}));
  EXPECT_EQ(SplitLines(u""), V{u""});
}

TEST(EscapeControls, KeepsTextAndShowsControls) {
  EXPECT_EQ(EscapeControls(u"明细项1发生错误:\r\n检查"), u"明细项1发生错误:\\r\\n检查");
  EXPECT_EQ(EscapeControls(u"a\tb\x01"), u"a\\tb\\x01");
  EXPECT_EQ(EscapeControls(u"plain"), u"plain");
}

}  // namespace
}  // namespace orlinde::cli
