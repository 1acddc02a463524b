// The QC document component: its dual interface _QC_ArtQc and the class QC_ArtQc. The
// interceptor that puts QC_ArtQc under the object-context runtime is in interceptor.h.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/ado/ado.h"
#include "platform/com/bstr.h"
#include "platform/com/dispatch.h"
#include "platform/com/typeinfo.h"
#include "platform/com/types.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "platform/complus/complus.h"

namespace orlinde {

using com::BSTR;
using com::HRESULT;
using com::VARIANT;
using com::VARIANT_BOOL;

// Fixed identities; clients and the registry refer to them, so they never change.
inline constexpr com::GUID kLibId = com::MakeGuid("2755ED45-478F-436B-90E3-9F8282564DDE");
inline constexpr com::IID kIidQC_ArtQc = com::MakeGuid("F992977E-FC6D-4704-A74D-E231777D41D8");
inline constexpr com::CLSID kClsidQC_ArtQc = com::MakeGuid("3A7EEA5A-827A-4DE4-9A72-AA1EC8EDFDBD");
// The interface ID of the earlier version, carried by the alias QC_ArtQc___v0.
inline constexpr com::IID kIidQC_ArtQcV0 = com::MakeGuid("21C8A164-44B5-469E-AEDB-ABE62E9E6356");

inline constexpr char16_t kProgId[] = u"Orlinde.QC_ArtQc";

// The dual interface, in function-table order after IDispatch's seven methods.
struct _QC_ArtQc : com::IDispatch {
  using BaseInterface = com::IDispatch;
  static constexpr com::IID iid = kIidQC_ArtQc;
  static const com::InterfaceDesc& Desc();
  static const com::TypeLibDesc* Lib();

  virtual HRESULT BillList(std::int32_t vlngArtID, BSTR vstrDB, BSTR* vstrErr,
                           ado::_Recordset** result) = 0;
  virtual HRESULT GetAQLRst(BSTR vstrDB, BSTR* vstrErr, ado::_Recordset** result) = 0;
  virtual HRESULT QcCateRst(BSTR vstrDB, BSTR* vstrErr, ado::_Recordset** result) = 0;
  virtual HRESULT AddNew(std::int32_t vlngArtID, BSTR vstrQcCateID, ado::_Recordset* vrstDetail,
                         BSTR vstrDB, BSTR* vstrErr, VARIANT_BOOL* result) = 0;
  virtual HRESULT Edit(std::int32_t vlngArtID, BSTR vstrQcCateID, ado::_Recordset* vrstDetail,
                       BSTR vstrDB, BSTR* vstrErr, VARIANT_BOOL* result) = 0;
  virtual HRESULT Delete(std::int32_t vlngArtID, BSTR vstrDB, BSTR* vstrErr,
                         VARIANT_BOOL* result) = 0;
  virtual HRESULT GetContent(std::int32_t vlngArtID, BSTR* vstrArtCode, BSTR* vstrArtName,
                             BSTR* vstrQcCateID, BSTR* vstrQcCateName, BSTR vstrDB, BSTR* vstrErr,
                             ado::_Recordset** result) = 0;
  virtual HRESULT GetQcCate(std::int32_t vlngArtID, BSTR* vstrQcCateID, BSTR vstrDB, BSTR* vstrErr,
                            VARIANT_BOOL* result) = 0;
  virtual HRESULT CheckRight(VARIANT_BOOL* vblnRead, VARIANT_BOOL* vblnEdit, BSTR vstrDB,
                             BSTR* vstrErr, VARIANT_BOOL* result) = 0;
  virtual HRESULT SetImage(VARIANT_BOOL vblnClear, std::int32_t vlngArtID, VARIANT vvarImage,
                           BSTR vstrDB, BSTR* vstrErr, VARIANT_BOOL* result) = 0;
  virtual HRESULT GetImage(std::int32_t vlngArtID, VARIANT* vvarImage, BSTR vstrDB, BSTR* vstrErr,
                           VARIANT_BOOL* result) = 0;

 protected:
  ~_QC_ArtQc() = default;
};

// The implementation. Stateless: everything a call needs lives in the call's frame.
class QC_ArtQc final : public com::ComObject<QC_ArtQc, com::DispatchImpl<_QC_ArtQc>> {
 public:
  // Lookup lists.
  HRESULT BillList(std::int32_t vlngArtID, BSTR vstrDB, BSTR* vstrErr,
                   ado::_Recordset** result) override;
  HRESULT GetAQLRst(BSTR vstrDB, BSTR* vstrErr, ado::_Recordset** result) override;
  HRESULT QcCateRst(BSTR vstrDB, BSTR* vstrErr, ado::_Recordset** result) override;
  // Document writing.
  HRESULT AddNew(std::int32_t vlngArtID, BSTR vstrQcCateID, ado::_Recordset* vrstDetail,
                 BSTR vstrDB, BSTR* vstrErr, VARIANT_BOOL* result) override;
  HRESULT Edit(std::int32_t vlngArtID, BSTR vstrQcCateID, ado::_Recordset* vrstDetail, BSTR vstrDB,
               BSTR* vstrErr, VARIANT_BOOL* result) override;
  HRESULT Delete(std::int32_t vlngArtID, BSTR vstrDB, BSTR* vstrErr, VARIANT_BOOL* result) override;
  // Document reading.
  HRESULT GetContent(std::int32_t vlngArtID, BSTR* vstrArtCode, BSTR* vstrArtName,
                     BSTR* vstrQcCateID, BSTR* vstrQcCateName, BSTR vstrDB, BSTR* vstrErr,
                     ado::_Recordset** result) override;
  HRESULT GetQcCate(std::int32_t vlngArtID, BSTR* vstrQcCateID, BSTR vstrDB, BSTR* vstrErr,
                    VARIANT_BOOL* result) override;
  // Access rights.
  HRESULT CheckRight(VARIANT_BOOL* vblnRead, VARIANT_BOOL* vblnEdit, BSTR vstrDB, BSTR* vstrErr,
                     VARIANT_BOOL* result) override;
  // Pictures.
  HRESULT SetImage(VARIANT_BOOL vblnClear, std::int32_t vlngArtID, VARIANT vvarImage, BSTR vstrDB,
                   BSTR* vstrErr, VARIANT_BOOL* result) override;
  HRESULT GetImage(std::int32_t vlngArtID, VARIANT* vvarImage, BSTR vstrDB, BSTR* vstrErr,
                   VARIANT_BOOL* result) override;

 private:
  // The gates of the document methods: whether the current user holds the read right or
  // the maintain right. No vote of their own, never a fault towards the caller. Virtual so
  // that they follow the eleven public methods in the class's own method table.
  virtual bool ReadRight(BSTR vstrDB);
  virtual bool EditRight(BSTR vstrDB);

  friend class QC_ArtQcTestPeer;  // lets tests reach the gates inside a real context

  // CheckRight's frame with an untrapped fault raised as com::Error instead of returned as
  // a failed call, so that the gates above can trap it as their own.
  void CheckRightRaising(VARIANT_BOOL* vblnRead, VARIANT_BOOL* vblnEdit, BSTR vstrDB, BSTR* vstrErr,
                         VARIANT_BOOL* result);
};

}  // namespace orlinde
