// Delete: part of the interface, and deliberately without effect. No frame: no context, no
// vote, no connection, and the error text stays as it came.
#include "component/qc_artqc.h"

namespace orlinde {

HRESULT QC_ArtQc::Delete(std::int32_t, BSTR, BSTR*, VARIANT_BOOL* result) {
  if (result) *result = com::VARIANT_FALSE;
  return com::S_OK;
}

}  // namespace orlinde
