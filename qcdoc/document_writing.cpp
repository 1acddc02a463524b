// Document writing: creating and replacing an article's QC document.
#include "component/qc_artqc.h"

namespace orlinde {

HRESULT QC_ArtQc::AddNew(std::int32_t, BSTR, ado::_Recordset*, BSTR, BSTR*, VARIANT_BOOL* result) {
  *result = com::VARIANT_FALSE;
  return com::S_OK;
}

HRESULT QC_ArtQc::Edit(std::int32_t, BSTR, ado::_Recordset*, BSTR, BSTR*, VARIANT_BOOL* result) {
  *result = com::VARIANT_FALSE;
  return com::S_OK;
}

}  // namespace orlinde
