// Lookup lists: the articles with a QC document, the QC categories, an article's category.
#include <string>

#include "component/document_values.h"
#include "component/frame.h"
#include "component/qc_artqc.h"
#include "interfaces/qc_cate.h"
#include "platform/ado/ado.h"
#include "platform/com/error.h"
#include "platform/complus/complus.h"
#include "shared/share_bus.h"

namespace orlinde {

// Runs three lookups in a voting frame: BillList and GetQcCate query the database themselves,
// while QcCateRst asks the category component, created in the call's context, and passes its
// recordset on. Of the three, only BillList goes through Admitted first; it then uses cnn without
// opening it, so Admitted must leave it open.
HRESULT QC_ArtQc::BillList(std::int32_t vlngArtID, BSTR vstrDB, BSTR* vstrErr,
                           ado::_Recordset** result) {
  frame::Frame f(u"Orlinde.BillList", frame::Cleanup::kPlain, result, vstrErr);
  ado::Recordset rst;
  ado::Connection cnn;
  f.Holds(rst, cnn);
  return f.Run([&] {
    std::u16string lang;
    if (!Admitted(f, Needs::kRead, vstrDB, vstrErr, lang, cnn)) return f.Fail();

    std::u16string sql =
        u"Select FD_Article.ID, FD_Article.ArtCode, FD_Article.Name As ArtName, FD_ArtPlan.Type, "
        u" FD_ArtPlan.QcCateID, QC_Cate.Name As QcCateName "
        u" From FD_Article Inner Join "
        u" FD_ArtPlan On FD_Article.ID = FD_ArtPlan.ID Inner Join "
        u" QC_Cate On FD_ArtPlan.QcCateID = QC_Cate.ID ";
    // Zero means no filter and lists every article that survives the inner joins; 17 adds " Where
    // FD_ArtPlan.ID = 17".
    if (vlngArtID != 0) sql += u" Where FD_ArtPlan.ID = " + qcdoc::Decimal(vlngArtID);
    sql += u" Order By FD_Article.ArtCode ";
    rst = ado::Recordset::Create();
    rst.SetCursorLocation(ado::adUseClient);
    rst.Open(sql, cnn, ado::adOpenUnspecified, ado::adLockUnspecified, -1);
    f.HandOver(rst);
    cnn.Close();
    cnn.Release();
    return f.Succeed();
  });
}

HRESULT QC_ArtQc::QcCateRst(BSTR vstrDB, BSTR* vstrErr, ado::_Recordset** result) {
  frame::Frame f(u"Orlinde.QcCateRst", frame::Cleanup::kPlain, result, vstrErr);
  ado::Recordset rst;
  com::ComPtr<istrimon::_QC_Cate> cate;
  f.Holds(rst, cate);
  return f.Run([&] {
    cate = complus::CreateInstanceIn<istrimon::_QC_Cate>(f.Context(), istrimon::kProgId);
    com::ComPtr<com::IDispatch> list;
    com::check(cate->GetCateList(vstrDB, vstrErr, &list));
    if (list) {
      // Passed on as the category component made it: neither read nor disconnected here.
      rst = ado::Recordset(list.As<ado::_Recordset>());
      // An object that is not a recordset ends in the fault exit as a type mismatch, not as a
      // missing answer.
      if (!rst) throw com::RuntimeError(com::kErrTypeMismatch, kErrSource);
    }
    // Noted before SetResult, so that the vote below does not depend on what that call leaves in
    // rst.
    const bool answered = static_cast<bool>(rst);
    if (answered) f.SetResult(rst);
    cate.Reset();
    // Abort does no clean-up, so cate has to be released before it; the result stays without a
    // recordset.
    if (!answered) return f.Abort();
    return f.Succeed();
  });
}

HRESULT QC_ArtQc::GetQcCate(std::int32_t vlngArtID, BSTR* vstrQcCateID, BSTR vstrDB, BSTR* vstrErr,
                            VARIANT_BOOL* result) {
  frame::Frame f(u"Orlinde.GetQcCate", frame::Cleanup::kPlain, result, vstrErr);
  const std::u16string db(com::BstrView(vstrDB));
  ado::Recordset rst;
  ado::Connection cnn;
  f.Holds(rst, cnn);
  return f.Run([&] {
    cnn = ado::Connection::Create();
    OpenConnection(cnn, db);
    rst = cnn.Execute(u"Select QcCateID From FD_ArtPlan Where ID = " + qcdoc::Decimal(vlngArtID));
    // An ID without a plan row leaves no current record to read; this exit leaves rst and cnn to
    // the clean-up, as both are in Holds.
    if (rst.BOF() || rst.IsEOF()) return f.Fail(u"非法物品标识！");
    // The value is taken while the row is still current, before Close.
    frame::Assign(vstrQcCateID, qcdoc::NullSafeText(rst.Fields(u"QcCateID").TakeValue()));
    rst.Close();
    rst.Release();
    cnn.Close();
    cnn.Release();
    return f.Succeed();
  });
}

}  // namespace orlinde
