// Inspection pictures: storing, clearing and reading the picture of a QC document. The
// picture lives on the article's first item row as the database returns the rows for a
// query with no order; both methods find that row with the same kind of query.
#include <string>

#include "component/document_values.h"
#include "component/frame.h"
#include "component/qc_artqc.h"
#include "platform/ado/ado.h"
#include "platform/com/error.h"
#include "platform/com/variant.h"
#include "shared/share_bus.h"

namespace orlinde {
namespace {

using com::IsByteVector;

// The argument itself when it can be read where it is, else `copy` made from it (a reference
// followed; a value the copy refuses fails the call here). A picture is written into the row
// from the caller's own bytes, without a copy of its own on the way.
const VARIANT& ImageArgument(const VARIANT& arg, com::Variant& copy) {
  const bool inPlace = !(arg.vt & com::VT_BYREF) &&
                       (!(arg.vt & com::VT_ARRAY) || !arg.parray ||
                        (arg.vt == (com::VT_ARRAY | com::VT_UI1) && IsByteVector(arg.parray)));
  if (inPlace) return arg;
  com::check(com::VariantCopyInd(copy.out(), &arg));
  return copy.raw();
}

// Whether an image value holds a picture to store. Empty and Null do not; a text counts its
// characters and any other value those of its text form; a byte array counts its bytes, so
// that a one-byte picture is stored like any other.
bool HasPicture(const VARIANT& image) {
  if (image.vt == com::VT_EMPTY || image.vt == com::VT_NULL) return false;
  if (image.vt == (com::VT_ARRAY | com::VT_UI1)) {
    return IsByteVector(image.parray) && image.parray->rgsabound[0].cElements != 0;
  }
  return !com::Variant(image).ToText().empty();
}

// The picture row: the article's ID and the SortID read back from its first row.
ado::Command PictureRowCommand(const ado::Connection& cnn, std::u16string_view sql,
                               std::int32_t artId, const std::u16string& sortId) {
  ado::Command cmd = ado::Command::Create();
  cmd.SetActiveConnection(cnn);
  cmd.SetCommandText(sql);
  cmd.AddParameter(u"ArtID", ado::adInteger, 4, com::Variant::I4(artId));
  cmd.AddParameter(u"SortID", ado::adVarWChar,
                   std::max<com::LONG>(1, static_cast<com::LONG>(sortId.size())),
                   com::Variant::Text(sortId));
  return cmd;
}

}  // namespace

HRESULT QC_ArtQc::SetImage(VARIANT_BOOL vblnClear, std::int32_t vlngArtID, VARIANT vvarImage,
                           BSTR vstrDB, BSTR* vstrErr, VARIANT_BOOL* result) {
  frame::Frame f(u"Orlinde.SetImage", frame::Cleanup::kTolerant, result, vstrErr);
  com::Variant imageCopy;
  ado::Recordset picture;
  ado::Recordset first;
  ado::Connection cnn;
  f.Holds(picture, first, cnn);
  return f.Run([&] {
    const VARIANT& image = ImageArgument(vvarImage, imageCopy);
    std::u16string lang;
    if (!Admitted(f, Needs::kMaintain, vstrDB, vstrErr, lang, cnn)) return f.Fail();
    first = cnn.Execute(u"Select Top 1 ArtID,SortID,Picture From QC_ArtQcDetail Where ArtID =" +
                        qcdoc::Decimal(vlngArtID));
    if (first.BOF() || first.IsEOF()) return f.Fail(u"没有找到物品的质检项目!");
    const std::u16string sortId = qcdoc::Text(first.Fields(u"SortID").Value());
    first.Close();
    first.Release();

    if (vblnClear == com::VARIANT_TRUE) {
      PictureRowCommand(cnn,
                        u"Update QC_ArtQcDetail Set Picture = Null Where ArtID = ? And SortID = ?",
                        vlngArtID, sortId)
          .Execute(nullptr, ado::adCmdText | ado::adExecuteNoRecords);
    } else if (HasPicture(image)) {
      picture = ado::Recordset::Create();
      picture.Open(PictureRowCommand(
                       cnn, u"Select Picture From QC_ArtQcDetail Where ArtID = ? And SortID = ?",
                       vlngArtID, sortId),
                   ado::adOpenDynamic, ado::adLockOptimistic, -1);
      // The first chunk written to the field replaces what the row held. The row reads the
      // caller's bytes where they are: the recordset is closed before the call returns.
      picture.Fields(u"Picture").AppendChunkInPlace(image);
      picture.Update();
      picture.Close();
      picture.Release();
    }

    cnn.Close();
    cnn.Release();
    return f.Succeed();
  });
}

HRESULT QC_ArtQc::GetImage(std::int32_t vlngArtID, VARIANT* vvarImage, BSTR vstrDB, BSTR* vstrErr,
                           VARIANT_BOOL* result) {
  frame::Frame f(u"Orlinde.GetImage", frame::Cleanup::kPlain, result, vstrErr);
  ado::Recordset rst;
  ado::Connection cnn;
  f.Holds(rst, cnn);
  return f.Run([&] {
    std::u16string lang;
    if (!Admitted(f, Needs::kRead, vstrDB, vstrErr, lang, cnn)) return f.Fail();
    rst = cnn.Execute(
        u"Select Top 1 Qc_ArtQcDetail.Picture From QC_ArtQcDetail "
        u" Where QC_ArtQcDetail.ArtID =" +
        qcdoc::Decimal(vlngArtID));
    com::Variant picture = com::Variant::Text(u"");
    if (!rst.BOF() && !rst.IsEOF()) {
      com::Variant stored = rst.Fields(u"Picture").TakeValue();
      if (!stored.IsNull()) picture = std::move(stored);
    }
    if (!vvarImage) throw com::RuntimeError(com::kErrObjectNotSet, kErrSource);
    com::check(com::VariantClear(vvarImage));
    *vvarImage = picture.Detach();
    rst.Close();
    rst.Release();
    cnn.Close();
    cnn.Release();
    return f.Succeed();
  });
}

}  // namespace orlinde
