// Every call of a configured QC_ArtQc runs through its object binding.
#include "component/interceptor.h"

namespace orlinde {

HRESULT QC_ArtQcInterceptor::BillList(std::int32_t vlngArtID, BSTR vstrDB, BSTR* vstrErr,
                                      ado::_Recordset** result) {
  return binding_->Call<_QC_ArtQc>(
      [&](_QC_ArtQc* o) { return o->BillList(vlngArtID, vstrDB, vstrErr, result); });
}

HRESULT QC_ArtQcInterceptor::GetAQLRst(BSTR vstrDB, BSTR* vstrErr, ado::_Recordset** result) {
  return binding_->Call<_QC_ArtQc>(
      [&](_QC_ArtQc* o) { return o->GetAQLRst(vstrDB, vstrErr, result); });
}

HRESULT QC_ArtQcInterceptor::QcCateRst(BSTR vstrDB, BSTR* vstrErr, ado::_Recordset** result) {
  return binding_->Call<_QC_ArtQc>(
      [&](_QC_ArtQc* o) { return o->QcCateRst(vstrDB, vstrErr, result); });
}

HRESULT QC_ArtQcInterceptor::AddNew(std::int32_t vlngArtID, BSTR vstrQcCateID,
                                    ado::_Recordset* vrstDetail, BSTR vstrDB, BSTR* vstrErr,
                                    VARIANT_BOOL* result) {
  return binding_->Call<_QC_ArtQc>([&](_QC_ArtQc* o) {
    return o->AddNew(vlngArtID, vstrQcCateID, vrstDetail, vstrDB, vstrErr, result);
  });
}

HRESULT QC_ArtQcInterceptor::Edit(std::int32_t vlngArtID, BSTR vstrQcCateID,
                                  ado::_Recordset* vrstDetail, BSTR vstrDB, BSTR* vstrErr,
                                  VARIANT_BOOL* result) {
  return binding_->Call<_QC_ArtQc>([&](_QC_ArtQc* o) {
    return o->Edit(vlngArtID, vstrQcCateID, vrstDetail, vstrDB, vstrErr, result);
  });
}

HRESULT QC_ArtQcInterceptor::Delete(std::int32_t vlngArtID, BSTR vstrDB, BSTR* vstrErr,
                                    VARIANT_BOOL* result) {
  return binding_->Call<_QC_ArtQc>(
      [&](_QC_ArtQc* o) { return o->Delete(vlngArtID, vstrDB, vstrErr, result); });
}

HRESULT QC_ArtQcInterceptor::GetContent(std::int32_t vlngArtID, BSTR* vstrArtCode,
                                        BSTR* vstrArtName, BSTR* vstrQcCateID, BSTR* vstrQcCateName,
                                        BSTR vstrDB, BSTR* vstrErr, ado::_Recordset** result) {
  return binding_->Call<_QC_ArtQc>([&](_QC_ArtQc* o) {
    return o->GetContent(vlngArtID, vstrArtCode, vstrArtName, vstrQcCateID, vstrQcCateName, vstrDB,
                         vstrErr, result);
  });
}

HRESULT QC_ArtQcInterceptor::GetQcCate(std::int32_t vlngArtID, BSTR* vstrQcCateID, BSTR vstrDB,
                                       BSTR* vstrErr, VARIANT_BOOL* result) {
  return binding_->Call<_QC_ArtQc>(
      [&](_QC_ArtQc* o) { return o->GetQcCate(vlngArtID, vstrQcCateID, vstrDB, vstrErr, result); });
}

HRESULT QC_ArtQcInterceptor::CheckRight(VARIANT_BOOL* vblnRead, VARIANT_BOOL* vblnEdit, BSTR vstrDB,
                                        BSTR* vstrErr, VARIANT_BOOL* result) {
  return binding_->Call<_QC_ArtQc>(
      [&](_QC_ArtQc* o) { return o->CheckRight(vblnRead, vblnEdit, vstrDB, vstrErr, result); });
}

HRESULT QC_ArtQcInterceptor::SetImage(VARIANT_BOOL vblnClear, std::int32_t vlngArtID,
                                      VARIANT vvarImage, BSTR vstrDB, BSTR* vstrErr,
                                      VARIANT_BOOL* result) {
  return binding_->Call<_QC_ArtQc>([&](_QC_ArtQc* o) {
    return o->SetImage(vblnClear, vlngArtID, vvarImage, vstrDB, vstrErr, result);
  });
}

HRESULT QC_ArtQcInterceptor::GetImage(std::int32_t vlngArtID, VARIANT* vvarImage, BSTR vstrDB,
                                      BSTR* vstrErr, VARIANT_BOOL* result) {
  return binding_->Call<_QC_ArtQc>(
      [&](_QC_ArtQc* o) { return o->GetImage(vlngArtID, vvarImage, vstrDB, vstrErr, result); });
}

}  // namespace orlinde
