#include "component/remote_proxy.h"

#include "component/qc_artqc.h"
#include "platform/remote/dual_proxy.h"

namespace orlinde {
namespace {

class QC_ArtQcProxy final : public remote::DualProxy<QC_ArtQcProxy, _QC_ArtQc> {
 public:
  using DualProxy::DualProxy;

  HRESULT BillList(std::int32_t vlngArtID, BSTR vstrDB, BSTR* vstrErr,
                   ado::_Recordset** result) override {
    return Call(0x60030000, result, vlngArtID, vstrDB, vstrErr);
  }
  HRESULT GetAQLRst(BSTR vstrDB, BSTR* vstrErr, ado::_Recordset** result) override {
    return Call(0x60030001, result, vstrDB, vstrErr);
  }
  HRESULT QcCateRst(BSTR vstrDB, BSTR* vstrErr, ado::_Recordset** result) override {
    return Call(0x60030002, result, vstrDB, vstrErr);
  }
  HRESULT AddNew(std::int32_t vlngArtID, BSTR vstrQcCateID, ado::_Recordset* vrstDetail,
                 BSTR vstrDB, BSTR* vstrErr, VARIANT_BOOL* result) override {
    return Call(0x60030003, result, vlngArtID, vstrQcCateID, vrstDetail, vstrDB, vstrErr);
  }
  HRESULT Edit(std::int32_t vlngArtID, BSTR vstrQcCateID, ado::_Recordset* vrstDetail, BSTR vstrDB,
               BSTR* vstrErr, VARIANT_BOOL* result) override {
    return Call(0x60030004, result, vlngArtID, vstrQcCateID, vrstDetail, vstrDB, vstrErr);
  }
  HRESULT Delete(std::int32_t vlngArtID, BSTR vstrDB, BSTR* vstrErr,
                 VARIANT_BOOL* result) override {
    return Call(0x60030005, result, vlngArtID, vstrDB, vstrErr);
  }
  HRESULT GetContent(std::int32_t vlngArtID, BSTR* vstrArtCode, BSTR* vstrArtName,
                     BSTR* vstrQcCateID, BSTR* vstrQcCateName, BSTR vstrDB, BSTR* vstrErr,
                     ado::_Recordset** result) override {
    return Call(0x60030006, result, vlngArtID, vstrArtCode, vstrArtName, vstrQcCateID,
                vstrQcCateName, vstrDB, vstrErr);
  }
  HRESULT GetQcCate(std::int32_t vlngArtID, BSTR* vstrQcCateID, BSTR vstrDB, BSTR* vstrErr,
                    VARIANT_BOOL* result) override {
    return Call(0x60030007, result, vlngArtID, vstrQcCateID, vstrDB, vstrErr);
  }
  HRESULT CheckRight(VARIANT_BOOL* vblnRead, VARIANT_BOOL* vblnEdit, BSTR vstrDB, BSTR* vstrErr,
                     VARIANT_BOOL* result) override {
    return Call(0x6003000A, result, vblnRead, vblnEdit, vstrDB, vstrErr);
  }
  HRESULT SetImage(VARIANT_BOOL vblnClear, std::int32_t vlngArtID, VARIANT vvarImage, BSTR vstrDB,
                   BSTR* vstrErr, VARIANT_BOOL* result) override {
    return Call(0x6003000B, result, vblnClear, vlngArtID, vvarImage, vstrDB, vstrErr);
  }
  HRESULT GetImage(std::int32_t vlngArtID, VARIANT* vvarImage, BSTR vstrDB, BSTR* vstrErr,
                   VARIANT_BOOL* result) override {
    return Call(0x6003000C, result, vlngArtID, vvarImage, vstrDB, vstrErr);
  }
};

}  // namespace

com::HRESULT CreateRemoteProxy(com::REFIID iid, remote::IRemoteCall* remote, void** ppv) {
  if (ppv) *ppv = nullptr;
  if (iid != _QC_ArtQc::iid) return com::E_NOINTERFACE;
  return QC_ArtQcProxy::Create(remote, ppv);
}

}  // namespace orlinde
