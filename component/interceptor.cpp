// Every call of a configured QC_ArtQc runs through its object binding, which is told how each
// method uses the database and which arguments it hands back.
#include "component/interceptor.h"

namespace orlinde {

// Forwards each call to the instance that the object binding supplies and returns what Call gives
// back unchanged. A forward passes a Method record with the method's name and access kind, a
// lambda that makes the real call, and then the pointers the method writes through. These parts
// must agree with the interface: a new output parameter has to appear both in the lambda and in
// the trailing list. The lambdas capture by reference, so they are valid only until the forwarding
// method returns and must not be kept for later.
HRESULT QC_ArtQcInterceptor::BillList(std::int32_t vlngArtID, BSTR vstrDB, BSTR* vstrErr,
                                      ado::_Recordset** result) {
  return binding_->Call<_QC_ArtQc>(
      complus::Method{u"BillList", complus::MethodAccess::kReads},
      [&](_QC_ArtQc* o) { return o->BillList(vlngArtID, vstrDB, vstrErr, result); }, vstrErr,
      result);
}

HRESULT QC_ArtQcInterceptor::GetAQLRst(BSTR vstrDB, BSTR* vstrErr, ado::_Recordset** result) {
  return binding_->Call<_QC_ArtQc>(
      complus::Method{u"GetAQLRst", complus::MethodAccess::kReads},
      [&](_QC_ArtQc* o) { return o->GetAQLRst(vstrDB, vstrErr, result); }, vstrErr, result);
}

HRESULT QC_ArtQcInterceptor::QcCateRst(BSTR vstrDB, BSTR* vstrErr, ado::_Recordset** result) {
  return binding_->Call<_QC_ArtQc>(
      complus::Method{u"QcCateRst", complus::MethodAccess::kReads},
      [&](_QC_ArtQc* o) { return o->QcCateRst(vstrDB, vstrErr, result); }, vstrErr, result);
}

HRESULT QC_ArtQcInterceptor::AddNew(std::int32_t vlngArtID, BSTR vstrQcCateID,
                                    ado::_Recordset* vrstDetail, BSTR vstrDB, BSTR* vstrErr,
                                    VARIANT_BOOL* result) {
  // vrstDetail is an object passed in, not a slot to be filled, so the trailing list names just
  // vstrErr and result.
  return binding_->Call<_QC_ArtQc>(
      complus::Method{u"AddNew", complus::MethodAccess::kWrites},
      [&](_QC_ArtQc* o) {
        return o->AddNew(vlngArtID, vstrQcCateID, vrstDetail, vstrDB, vstrErr, result);
      },
      vstrErr, result);
}

HRESULT QC_ArtQcInterceptor::Edit(std::int32_t vlngArtID, BSTR vstrQcCateID,
                                  ado::_Recordset* vrstDetail, BSTR vstrDB, BSTR* vstrErr,
                                  VARIANT_BOOL* result) {
  // Edit and AddNew take the same parameter types in the same order, so a lambda that called the
  // wrong one of the two would still compile.
  return binding_->Call<_QC_ArtQc>(
      complus::Method{u"Edit", complus::MethodAccess::kWrites},
      [&](_QC_ArtQc* o) {
        return o->Edit(vlngArtID, vstrQcCateID, vrstDetail, vstrDB, vstrErr, result);
      },
      vstrErr, result);
}

HRESULT QC_ArtQcInterceptor::Delete(std::int32_t vlngArtID, BSTR vstrDB, BSTR* vstrErr,
                                    VARIANT_BOOL* result) {
  // Delete is declared kLearned, the one method here that is neither kReads nor kWrites; keep that
  // in mind when copying a neighbouring forward.
  return binding_->Call<_QC_ArtQc>(
      complus::Method{u"Delete", complus::MethodAccess::kLearned},
      [&](_QC_ArtQc* o) { return o->Delete(vlngArtID, vstrDB, vstrErr, result); }, vstrErr, result);
}

HRESULT QC_ArtQcInterceptor::GetContent(std::int32_t vlngArtID, BSTR* vstrArtCode,
                                        BSTR* vstrArtName, BSTR* vstrQcCateID, BSTR* vstrQcCateName,
                                        BSTR vstrDB, BSTR* vstrErr, ado::_Recordset** result) {
  // Five text slots and the recordset are handed back; vstrDB stands between them in the parameter
  // order but is input, so the trailing list skips it.
  return binding_->Call<_QC_ArtQc>(
      complus::Method{u"GetContent", complus::MethodAccess::kReads},
      [&](_QC_ArtQc* o) {
        return o->GetContent(vlngArtID, vstrArtCode, vstrArtName, vstrQcCateID, vstrQcCateName,
                             vstrDB, vstrErr, result);
      },
      vstrArtCode, vstrArtName, vstrQcCateID, vstrQcCateName, vstrErr, result);
}

HRESULT QC_ArtQcInterceptor::GetQcCate(std::int32_t vlngArtID, BSTR* vstrQcCateID, BSTR vstrDB,
                                       BSTR* vstrErr, VARIANT_BOOL* result) {
  return binding_->Call<_QC_ArtQc>(
      complus::Method{u"GetQcCate", complus::MethodAccess::kReads},
      [&](_QC_ArtQc* o) { return o->GetQcCate(vlngArtID, vstrQcCateID, vstrDB, vstrErr, result); },
      vstrQcCateID, vstrErr, result);
}

HRESULT QC_ArtQcInterceptor::CheckRight(VARIANT_BOOL* vblnRead, VARIANT_BOOL* vblnEdit, BSTR vstrDB,
                                        BSTR* vstrErr, VARIANT_BOOL* result) {
  // vblnRead, vblnEdit and result share one type, so the compiler does not notice a swapped pair.
  return binding_->Call<_QC_ArtQc>(
      complus::Method{u"CheckRight", complus::MethodAccess::kReads},
      [&](_QC_ArtQc* o) { return o->CheckRight(vblnRead, vblnEdit, vstrDB, vstrErr, result); },
      vblnRead, vblnEdit, vstrErr, result);
}

HRESULT QC_ArtQcInterceptor::SetImage(VARIANT_BOOL vblnClear, std::int32_t vlngArtID,
                                      VARIANT vvarImage, BSTR vstrDB, BSTR* vstrErr,
                                      VARIANT_BOOL* result) {
  // Clearing and storing both update the picture row, so the call is kWrites whatever vblnClear
  // says; vvarImage comes in by value and is not listed as handed back.
  return binding_->Call<_QC_ArtQc>(
      complus::Method{u"SetImage", complus::MethodAccess::kWrites},
      [&](_QC_ArtQc* o) {
        return o->SetImage(vblnClear, vlngArtID, vvarImage, vstrDB, vstrErr, result);
      },
      vstrErr, result);
}

HRESULT QC_ArtQcInterceptor::GetImage(std::int32_t vlngArtID, VARIANT* vvarImage, BSTR vstrDB,
                                      BSTR* vstrErr, VARIANT_BOOL* result) {
  // Here vvarImage is a pointer whose target GetImage clears and refills, so it belongs in the
  // trailing list.
  return binding_->Call<_QC_ArtQc>(
      complus::Method{u"GetImage", complus::MethodAccess::kReads},
      [&](_QC_ArtQc* o) { return o->GetImage(vlngArtID, vvarImage, vstrDB, vstrErr, result); },
      vvarImage, vstrErr, result);
}

}  // namespace orlinde
