// Istrimon.QC_Cate, the ERP's QC-category component: the client's view of its dual interface
// and its fixed identities.
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/dispatch.h"
#include "platform/com/typeinfo.h"
#include "platform/com/types.h"

namespace istrimon {

using com::BSTR;
using com::HRESULT;

inline constexpr com::GUID kLibId = com::MakeGuid("2A790B3A-2364-4FB8-8BB1-A698658EAF41");
inline constexpr com::IID kIidQC_Cate = com::MakeGuid("D63D9F68-6C51-4229-9A14-0749A33EDF80");
inline constexpr com::CLSID kClsidQC_Cate = com::MakeGuid("D0A18F72-081C-4F91-AD9C-BABC33EB7803");
inline constexpr char16_t kProgId[] = u"Istrimon.QC_Cate";

// Function-table order after IDispatch's seven methods.
struct _QC_Cate : com::IDispatch {
  using BaseInterface = com::IDispatch;
  static constexpr com::IID iid = kIidQC_Cate;
  static const com::InterfaceDesc& Desc();
  static const com::TypeLibDesc* Lib();

  // Kept free for an operation of the category administration; answers E_NOTIMPL.
  virtual HRESULT Reserved() = 0;
  // The QC categories (ID, Name, ordered by ID) as a disconnected client-side recordset.
  // On failure no object (*result null) and the reason in *vstrErr; S_OK either way.
  virtual HRESULT GetCateList(BSTR vstrDB, BSTR* vstrErr, com::IDispatch** result) = 0;

 protected:
  ~_QC_Cate() = default;
};

}  // namespace istrimon
