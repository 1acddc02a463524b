// What the version information and the string table say.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/com/error.h"
#include "resources/strings.h"
#include "resources/version.h"
#include "testing/scratch.h"

namespace orlinde {
namespace {

using test::Utf8;

// Compares the version block and string table built into the component with literal expected
// values. ComponentVersion, VersionText and ComponentStrings supply the data, which is read
// without a database or a created object. The string table is checked by its size, its texts, its
// language and its answer to unknown IDs.
TEST(VersionInfoTest, VersionsAndStrings) {
  const resources::VersionInfo& v = resources::ComponentVersion();
  EXPECT_EQ(std::vector<int>(v.fileVersion, v.fileVersion + 4), (std::vector<int>{1, 0, 0, 2}));
  EXPECT_EQ(std::vector<int>(v.productVersion, v.productVersion + 4),
            (std::vector<int>{1, 0, 0, 2}));
  EXPECT_EQ(v.language, 0x0409);
  EXPECT_EQ(v.codePage, 1200);
  const std::pair<const char16_t*, const char*> expected[] = {
      {u"Comments", "物品质检文档"},          {u"FileVersion", "1.00.0002"},
      {u"ProductVersion", "1.00.0002"},       {u"InternalName", "Orlinde"},
      {u"OriginalFilename", "libOrlinde.so"}, {u"OLESelfRegister", ""},
  };
  for (const auto& [key, value] : expected) {
    EXPECT_EQ(Utf8(resources::VersionText(key)), value) << Utf8(key);
  }
  bool selfRegister = false;
  // Searches the entries for the key itself, so its presence is checked apart from the text
  // VersionText returns.
  for (const auto& s : v.strings) selfRegister = selfRegister || s.key == u"OLESelfRegister";
  EXPECT_TRUE(selfRegister);
}

TEST(StringTableTest, SixTextsUnderLanguage2052) {
  const std::pair<std::int32_t, const char*> expected[] = {
      {10040, "对象没有运行在事务中，请与管理员联系！"},
      {10090, "没有读物品质检文档的权限！"},
      {10100, "没有维护物品质检文档的权限！"},
      {20040, "對象沒有運行在事務中，請與管理員聯繫！"},
      {20090, "沒有讀物品質檢文檔的權限！"},
      {20100, "沒有物品質檢文檔的權限！"},
  };
  const resources::StringTable& t = resources::ComponentStrings();
  // With the size fixed, loading each listed ID accounts for the whole table.
  ASSERT_EQ(t.entries().size(), std::size(expected));
  for (const auto& [id, text] : expected) {
    EXPECT_EQ(Utf8(t.Load(id)), text) << id;
  }
  for (const auto& e : t.entries()) EXPECT_EQ(e.language, 2052);
}

TEST(StringTableTest, UnknownIdIsAFault) {
  // Near misses: 10041 follows a real ID, 30040 shares the ending of 10040 and 20040, and -10040
  // flips a sign.
  for (std::int32_t id : {0, 10041, 20000, 30040, -10040}) {
    EXPECT_THROW(resources::ComponentStrings().Load(id), com::Error) << id;
  }
}

}  // namespace
}  // namespace orlinde
