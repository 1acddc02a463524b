// The interceptor that stands in for a configured QC_ArtQc. Only the server's class factory
// needs it, so it is kept out of qc_artqc.h, which clients include for the interface.
#pragma once

#include <memory>
#include <utility>

#include "component/qc_artqc.h"
#include "platform/complus/complus.h"

namespace orlinde {

// Stands in for a configured QC_ArtQc: every call goes through the object binding, which
// runs it in the object's context on a just-in-time activated instance.
class QC_ArtQcInterceptor final
    : public com::ComObject<QC_ArtQcInterceptor, com::DispatchImpl<_QC_ArtQc>> {
 public:
  explicit QC_ArtQcInterceptor(std::shared_ptr<complus::ObjectBinding> binding)
      : binding_(std::move(binding)) {}

  HRESULT BillList(std::int32_t vlngArtID, BSTR vstrDB, BSTR* vstrErr,
                   ado::_Recordset** result) override;
  HRESULT GetAQLRst(BSTR vstrDB, BSTR* vstrErr, ado::_Recordset** result) override;
  HRESULT QcCateRst(BSTR vstrDB, BSTR* vstrErr, ado::_Recordset** result) override;
  HRESULT AddNew(std::int32_t vlngArtID, BSTR vstrQcCateID, ado::_Recordset* vrstDetail,
                 BSTR vstrDB, BSTR* vstrErr, VARIANT_BOOL* result) override;
  HRESULT Edit(std::int32_t vlngArtID, BSTR vstrQcCateID, ado::_Recordset* vrstDetail, BSTR vstrDB,
               BSTR* vstrErr, VARIANT_BOOL* result) override;
  HRESULT Delete(std::int32_t vlngArtID, BSTR vstrDB, BSTR* vstrErr, VARIANT_BOOL* result) override;
  HRESULT GetContent(std::int32_t vlngArtID, BSTR* vstrArtCode, BSTR* vstrArtName,
                     BSTR* vstrQcCateID, BSTR* vstrQcCateName, BSTR vstrDB, BSTR* vstrErr,
                     ado::_Recordset** result) override;
  HRESULT GetQcCate(std::int32_t vlngArtID, BSTR* vstrQcCateID, BSTR vstrDB, BSTR* vstrErr,
                    VARIANT_BOOL* result) override;
  HRESULT CheckRight(VARIANT_BOOL* vblnRead, VARIANT_BOOL* vblnEdit, BSTR vstrDB, BSTR* vstrErr,
                     VARIANT_BOOL* result) override;
  HRESULT SetImage(VARIANT_BOOL vblnClear, std::int32_t vlngArtID, VARIANT vvarImage, BSTR vstrDB,
                   BSTR* vstrErr, VARIANT_BOOL* result) override;
  HRESULT GetImage(std::int32_t vlngArtID, VARIANT* vvarImage, BSTR vstrDB, BSTR* vstrErr,
                   VARIANT_BOOL* result) override;

 private:
  std::shared_ptr<complus::ObjectBinding> binding_;
};

}  // namespace orlinde
