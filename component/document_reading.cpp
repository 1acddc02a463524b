// Document reading: an article's QC document, header and items.
#include <string>

#include "component/document_values.h"
#include "component/frame.h"
#include "component/qc_artqc.h"
#include "platform/ado/ado.h"
#include "shared/share_bus.h"

namespace orlinde {

// The header goes out as texts and the items as a disconnected recordset. An article without an
// FD_ArtPlan row is refused by the inner join, while one with a plan but no category passes with
// both category texts empty.
HRESULT QC_ArtQc::GetContent(std::int32_t vlngArtID, BSTR* vstrArtCode, BSTR* vstrArtName,
                             BSTR* vstrQcCateID, BSTR* vstrQcCateName, BSTR vstrDB, BSTR* vstrErr,
                             ado::_Recordset** result) {
  frame::Frame f(u"Orlinde.GetContent", frame::Cleanup::kPlain, result, vstrErr);
  ado::Recordset header;
  ado::Recordset items;
  ado::Connection cnn;
  // Registered while still empty, since cleanup skips what was never created; the recordsets come
  // before the connection they depend on.
  f.Holds(header, items, cnn);
  return f.Run([&] {
    std::u16string lang;
    if (!Admitted(f, Needs::kRead, vstrDB, vstrErr, lang, cnn)) return f.Fail();

    header = cnn.Execute(
        u"Select FD_Article.ArtCode, FD_Article.Name, FD_ArtPlan.QcCateID,QC_Cate.Name As "
        u"QcCateName "
        u" From FD_Article Inner Join "
        u" FD_ArtPlan On FD_Article.ID = FD_ArtPlan.ID Left Outer Join "
        u" QC_Cate On FD_ArtPlan.QcCateID=Qc_Cate.ID "
        u" Where FD_Article.ID = " +
        qcdoc::Decimal(vlngArtID));
    if (header.BOF() || header.IsEOF()) return f.Fail(u"非法物品标识!");
    // One output after the other: a fault on a later one leaves the earlier ones written.
    frame::Assign(vstrArtCode, qcdoc::Text(header.Fields(u"ArtCode").TakeValue()));
    frame::Assign(vstrArtName, qcdoc::Text(header.Fields(u"Name").TakeValue()));
    // Null is a valid state here, a plan without a document, whereas a Null code or name above
    // raises a fault.
    frame::Assign(vstrQcCateID, qcdoc::NullSafeText(header.Fields(u"QcCateID").TakeValue()));
    frame::Assign(vstrQcCateName, qcdoc::NullSafeText(header.Fields(u"QcCateName").TakeValue()));
    header.Close();
    header.Release();

    items = ado::Recordset::Create();
    // A client-side cursor holds the rows in memory, which is what lets the recordset outlive its
    // connection.
    items.SetCursorLocation(ado::adUseClient);
    items.Open(
        u"Select SortID, SortName, Standard, QcABC,Importance, Memo From QC_ArtQcDetail "
        u" Where ArtID = " +
            qcdoc::Decimal(vlngArtID) + u" Order By SortID ",
        cnn, ado::adOpenUnspecified, ado::adLockUnspecified, -1);
    // Must precede closing the connection, which would close a recordset still attached to it.
    // Afterwards the reference belongs to the caller.
    f.HandOver(items);
    cnn.Close();
    cnn.Release();
    return f.Succeed();
  });
}

}  // namespace orlinde
