// Inspection pictures: storing, clearing and reading the picture of a QC document.
#include "component/qc_artqc.h"

namespace orlinde {

HRESULT QC_ArtQc::SetImage(VARIANT_BOOL, std::int32_t, VARIANT, BSTR, BSTR*, VARIANT_BOOL* result) {
  *result = com::VARIANT_FALSE;
  return com::S_OK;
}

HRESULT QC_ArtQc::GetImage(std::int32_t, VARIANT*, BSTR, BSTR*, VARIANT_BOOL* result) {
  *result = com::VARIANT_FALSE;
  return com::S_OK;
}

}  // namespace orlinde
