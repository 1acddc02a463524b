// Document reading: an article's QC document, header and items.
#include "component/qc_artqc.h"

namespace orlinde {

HRESULT QC_ArtQc::GetContent(std::int32_t, BSTR*, BSTR*, BSTR*, BSTR*, BSTR, BSTR*,
                             ado::_Recordset** result) {
  *result = nullptr;
  return com::S_OK;
}

}  // namespace orlinde
