/*
 * Keeps the component's messages in a constant table and finds one by scanning for its ID. Nothing
 * is allocated for a hit: Load returns a view of the literal itself, which stays valid for the
 * whole run.
 */
#include "resources/strings.h"

#include <string>

#include "platform/com/error.h"
#include "platform/com/utf.h"

namespace orlinde::resources {
namespace {

// Every entry, the traditional-character ones too, is stored under language 2052.
constexpr StringEntry kEntries[] = {
    {10040, kLangZhCn, u"对象没有运行在事务中，请与管理员联系！"},
    {10090, kLangZhCn, u"没有读物品质检文档的权限！"},
    {10100, kLangZhCn, u"没有维护物品质检文档的权限！"},
    {20040, kLangZhCn, u"對象沒有運行在事務中，請與管理員聯繫！"},
    {20090, kLangZhCn, u"沒有讀物品質檢文檔的權限！"},
    {20100, kLangZhCn, u"沒有物品質檢文檔的權限！"},
};

constexpr StringTable kComponentStrings{kEntries};

}  // namespace

std::u16string_view StringTable::Load(std::int32_t id) const {
  for (const StringEntry& e : entries_) {
    // The first match wins and the language is not compared, so an ID must stay unique across both
    // scripts.
    if (e.id == id) return e.text;
  }
  // An unknown ID is an error rather than empty text: 10050 gives "Resource with identifier
  // '10050' not found".
  const std::string n = std::to_string(id);
  throw com::Error(326, u"Orlinde",
                   com::Utf8ToUtf16("Resource with identifier '" + n + "' not found"));
}

const StringTable& ComponentStrings() {
  return kComponentStrings;
}

}  // namespace orlinde::resources
