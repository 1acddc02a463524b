// ERP master data for the document tests, written straight into the test database.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/erp_fixture.h"

namespace orlinde::test {

inline std::u16string Dec(std::int64_t n) {
  return Utf16(std::to_string(n));
}

inline void AddArticle(const ErpEnvironment& e, std::int32_t id, const Cell& code,
                       const Cell& name) {
  e.Exec("INSERT INTO FD_Article (ID, ArtCode, Name) VALUES (?1, ?2, ?3)", {Dec(id), code, name});
}

inline void AddPlan(const ErpEnvironment& e, std::int32_t id, const Cell& cate,
                    const Cell& type = u"P") {
  e.Exec("INSERT INTO FD_ArtPlan (ID, Type, QcCateID) VALUES (?1, ?2, ?3)", {Dec(id), type, cate});
}

inline void AddCate(const ErpEnvironment& e, const std::u16string& id, const Cell& name) {
  e.Exec("INSERT INTO QC_Cate (ID, Name) VALUES (?1, ?2)", {id, name});
}

// An article with its planning row (category `cate`, Null for none).
inline void AddPlannedArticle(const ErpEnvironment& e, std::int32_t id, const std::u16string& code,
                              const Cell& cate) {
  AddArticle(e, id, code, u"Name of " + code);
  AddPlan(e, id, cate);
}

inline void AddItem(const ErpEnvironment& e, std::int32_t artId, const Cell& sortId,
                    const Cell& sortName = u"Item", const Cell& qcAbc = u"A") {
  e.Exec(
      "INSERT INTO QC_ArtQcDetail (ArtID, SortID, SortName, Standard, QcABC, Importance, Memo) "
      "VALUES (?1, ?2, ?3, '', ?4, '', '')",
      {Dec(artId), sortId, sortName, qcAbc});
}

// A valid item row, for tables of cases that change one field of it.
inline Row ValidItem(const std::u16string& sortId = u"1") {
  return {sortId, u"Appearance", u"No scratches", u"A", u"B", u"Visual"};
}

}  // namespace orlinde::test
