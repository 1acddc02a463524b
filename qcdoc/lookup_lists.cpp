// Lookup lists: the articles with a QC document, the QC categories, an article's category.
#include "component/qc_artqc.h"

namespace orlinde {

HRESULT QC_ArtQc::BillList(std::int32_t, BSTR, BSTR*, ado::_Recordset** result) {
  *result = nullptr;
  return com::S_OK;
}

HRESULT QC_ArtQc::QcCateRst(BSTR, BSTR*, ado::_Recordset** result) {
  *result = nullptr;
  return com::S_OK;
}

HRESULT QC_ArtQc::GetQcCate(std::int32_t, BSTR*, BSTR, BSTR*, VARIANT_BOOL* result) {
  *result = com::VARIANT_FALSE;
  return com::S_OK;
}

}  // namespace orlinde
