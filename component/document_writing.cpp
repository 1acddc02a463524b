// Document writing: creating and replacing an article's QC document.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "component/document_values.h"
#include "component/frame.h"
#include "component/qc_artqc.h"
#include "component/usage_log.h"
#include "platform/ado/ado.h"
#include "platform/com/error.h"
#include "platform/com/variant.h"
#include "shared/share_bus.h"

namespace orlinde {
namespace {

enum class Write { kAddNew, kEdit };

// Three-valued comparisons: a Null value makes each of them unknown, and an unknown outcome
// refuses nothing, so a Null field passes every check.
using Cell = std::optional<std::u16string_view>;
bool Is(Cell v, std::u16string_view text) { return v && *v == text; }
bool LongerThan(Cell v, std::size_t limit) { return v && v->size() > limit; }
bool NoneOf(Cell v, std::initializer_list<std::u16string_view> allowed) {
  return v && std::none_of(allowed.begin(), allowed.end(),
                           [&](std::u16string_view a) { return *v == a; });
}

// The item fields in the order the inserts bind them.
constexpr std::u16string_view kItemFields[] = {u"SortID", u"SortName",   u"Standard",
                                               u"QcABC",  u"Importance", u"Memo"};
enum ItemField { kSortID, kSortName, kStandard, kQcABC, kImportance, kMemo, kFieldCount };

// The caller's item fields, each looked up once per call when first needed, and each item's
// values read once: the checks look at the reading, and an accepted item's texts are kept,
// one after the other in one buffer, for its insert.
class ItemReader {
 public:
  explicit ItemReader(const ado::Recordset& rs) : rs_(rs) {}
  // Forgets the values of the item before.
  void Next() {
    for (bool& r : read_) r = false;
  }
  // The field's text, or nothing for Null.
  Cell Get(ItemField i) {
    if (!read_[i]) {
      if (!fields_[i]) fields_[i].emplace(rs_.Fields(kItemFields[i]));
      com::Variant other;
      null_[i] = false;
      if (!fields_[i]->ReadText(texts_[i], other)) {
        std::optional<std::u16string> t = qcdoc::TextOrNull(other);
        null_[i] = !t;
        texts_[i] = t ? std::move(*t) : std::u16string();
      }
      read_[i] = true;
    }
    if (null_[i]) return std::nullopt;
    return texts_[i];
  }
  // Keeps the current item's texts (a Null as the empty text) for Kept(item, field).
  void Keep() {
    for (int k = 0; k < kFieldCount; ++k) {
      if (const Cell v = Get(static_cast<ItemField>(k))) buffer_ += *v;
      ends_.push_back(buffer_.size());
    }
  }
  std::size_t KeptItems() const { return ends_.size() / kFieldCount; }
  std::u16string_view Kept(std::size_t item, int field) const {
    const std::size_t at = item * kFieldCount + static_cast<std::size_t>(field);
    const std::size_t begin = at == 0 ? 0 : ends_[at - 1];
    return std::u16string_view(buffer_).substr(begin, ends_[at] - begin);
  }

 private:
  const ado::Recordset& rs_;
  std::optional<ado::Field_> fields_[kFieldCount];
  std::u16string texts_[kFieldCount];
  bool null_[kFieldCount] = {};
  bool read_[kFieldCount] = {};
  std::u16string buffer_;
  std::vector<std::size_t> ends_;  // where each kept text ends in buffer_
};

// The first check the current item fails, or nothing. Fields are read as each check needs
// them, so an item refused early is not asked for its later fields.
std::optional<std::u16string_view> RefusalOf(ItemReader& item) {
  const Cell sortId = item.Get(kSortID);
  if (Is(sortId, u"")) return u"检查项目序号不能为空！";
  if (LongerThan(sortId, 4)) return u"检查项目序号长度不能大于4！";
  const Cell sortName = item.Get(kSortName);
  if (Is(sortName, u"")) return u"检查项目名称不能为空！";
  if (LongerThan(sortName, 20)) return u"检查项目名称长度不能大于20！";
  if (LongerThan(item.Get(kStandard), 255)) return u"检查标准说明长度不能大于255！";
  if (LongerThan(item.Get(kMemo), 255)) return u"检查项目备注长度不能大于255！";
  if (NoneOf(item.Get(kQcABC), {u"A", u"B", u"C"})) return u"非法对应检查水平！";
  if (NoneOf(item.Get(kImportance), {u"", u"A", u"B", u"C"})) return u"非法重要程度！";
  return std::nullopt;
}

void AddText(ado::Command& cmd, std::u16string_view name, const std::u16string& value) {
  cmd.AddParameter(name, ado::adVarWChar,
                   std::max<com::LONG>(1, static_cast<com::LONG>(value.size())),
                   com::Variant::Text(value));
}

constexpr com::LONG kNoRecords = ado::adCmdText | ado::adExecuteNoRecords;

// AddNew and Edit: the same gates, lookups, passes and log, told apart by `kind`.
// `admitted` is the class's opening of a writing method (QC_ArtQc::Admitted).
template <class Admitted>
HRESULT WriteDocument(Write kind, std::int32_t vlngArtID, BSTR vstrQcCateID,
                      ado::_Recordset* vrstDetail, BSTR vstrDB, BSTR* vstrErr, VARIANT_BOOL* result,
                      Admitted&& admitted) {
  const bool edit = kind == Write::kEdit;
  frame::Frame f(edit ? u"Orlinde.Edit" : u"Orlinde.AddNew", frame::Cleanup::kTolerant, result,
                 vstrErr);
  const std::u16string cateId(com::BstrView(vstrQcCateID));
  const std::u16string db(com::BstrView(vstrDB));
  const std::u16string artId = qcdoc::Decimal(vlngArtID);
  // The caller's recordset: read and moved through our own reference, never closed.
  ado::Recordset detail(com::ComPtr<ado::_Recordset>{vrstDetail});
  ado::Recordset rst;
  ado::Connection cnn;
  f.Holds(rst, cnn);
  return f.Run([&] {
    std::u16string lang;
    if (!admitted(f, lang, cnn)) return f.Fail();

    if (!edit) {
      rst = cnn.Execute(u"Select QcCateID From FD_ArtPlan Where ID = " + artId);
      if (rst.BOF() || rst.IsEOF()) return f.Fail(u"非法物品标识！");
      if (!rst.Fields(u"QcCateID").Value().IsNull()) return f.Fail(u"物品品质文档已经存在!");
      rst.Close();
      rst.Release();
    }
    rst = cnn.Execute(u"Select ArtCode From FD_Article Where ID = " + artId);
    if (rst.BOF() || rst.IsEOF()) return f.Fail(u"非法物品标识！");
    const std::u16string artCode = qcdoc::Text(rst.Fields(u"ArtCode").Value());
    rst.Close();
    rst.Release();

    if (!detail) throw com::RuntimeError(com::kErrObjectNotSet, kErrSource);

    // Validation: nothing is written until every item has been accepted. An accepted item
    // has had all its fields read; they are kept for its insert.
    com::LONG n = detail.RecordCount();
    if (n > 0) detail.MoveFirst();
    ItemReader reader(detail);
    for (com::LONG i = 0; i < n; ++i) {
      reader.Next();
      if (auto refusal = RefusalOf(reader)) {
        std::u16string err(u"明细项");
        err += reader.Get(kSortID).value_or(u"");
        err += u"发生错误:\r\n";
        err += *refusal;
        return f.Fail(err);
      }
      reader.Keep();
      detail.MoveNext();
    }

    n = detail.RecordCount();
    if (n > 0) detail.MoveFirst();
    if (edit) cnn.Execute(u"Delete From QC_ArtQcDetail Where ArtID = " + artId);
    // One statement for every item, its values bound anew per item.
    ado::Command ins = ado::Command::Create();
    ins.SetActiveConnection(cnn);
    ins.SetCommandText(
        u"Insert Into QC_ArtQcDetail (ArtID, SortID, SortName, Standard, QcABC, Importance, "
        u"Memo) Values (?, ?, ?, ?, ?, ?, ?)");
    ins.AddParameter(u"ArtID", ado::adInteger, 4, com::Variant::I4(vlngArtID));
    for (std::u16string_view field : kItemFields) AddText(ins, field, std::u16string());
    std::array<std::u16string_view, kFieldCount> texts;
    for (com::LONG i = 0; i < n && static_cast<std::size_t>(i) < reader.KeptItems(); ++i) {
      for (int k = 0; k < kFieldCount; ++k) texts[k] = reader.Kept(static_cast<std::size_t>(i), k);
      ins.SetParameterTexts(1, texts);
      ins.Execute(nullptr, kNoRecords);
      detail.MoveNext();
    }

    ado::Command upd = ado::Command::Create();
    upd.SetActiveConnection(cnn);
    upd.SetCommandText(u"Update FD_ArtPlan Set QcCateID = ? Where ID = ?");
    AddText(upd, u"QcCateID", cateId);
    upd.AddParameter(u"ID", ado::adInteger, 4, com::Variant::I4(vlngArtID));
    upd.Execute(nullptr, kNoRecords);

    cnn.Close();
    cnn.Release();

    const std::u16string desc =
        (edit ? u"修改物品质检文档" : u"新增物品质检文档") + artCode + u"！";
    if (!MakeLog(desc, db, vstrErr)) return f.Fail();
    return f.Succeed();
  });
}

}  // namespace

HRESULT QC_ArtQc::AddNew(std::int32_t vlngArtID, BSTR vstrQcCateID, ado::_Recordset* vrstDetail,
                         BSTR vstrDB, BSTR* vstrErr, VARIANT_BOOL* result) {
  return WriteDocument(Write::kAddNew, vlngArtID, vstrQcCateID, vrstDetail, vstrDB, vstrErr, result,
                       [&](const frame::Frame& f, std::u16string& lang, ado::Connection& cnn) {
                         return Admitted(f, Needs::kMaintainInTransaction, vstrDB, vstrErr, lang,
                                         cnn);
                       });
}

HRESULT QC_ArtQc::Edit(std::int32_t vlngArtID, BSTR vstrQcCateID, ado::_Recordset* vrstDetail,
                       BSTR vstrDB, BSTR* vstrErr, VARIANT_BOOL* result) {
  return WriteDocument(Write::kEdit, vlngArtID, vstrQcCateID, vrstDetail, vstrDB, vstrErr, result,
                       [&](const frame::Frame& f, std::u16string& lang, ado::Connection& cnn) {
                         return Admitted(f, Needs::kMaintainInTransaction, vstrDB, vstrErr, lang,
                                         cnn);
                       });
}

}  // namespace orlinde
