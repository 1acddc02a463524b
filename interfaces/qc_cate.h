// Istrimon.QC_Cate, the ERP's QC-category component, as its clients see it: the fixed
// identities and the dual interface _QC_Cate.
#pragma once

#include "platform/com/dispatch.h"
#include "platform/com/method_list.h"
#include "platform/com/types.h"

namespace istrimon {

using com::BSTR;
using com::HRESULT;

inline constexpr com::GUID kLibId = com::MakeGuid("2A790B3A-2364-4FB8-8BB1-A698658EAF41");
inline constexpr com::IID kIidQC_Cate = com::MakeGuid("D63D9F68-6C51-4229-9A14-0749A33EDF80");
inline constexpr com::CLSID kClsidQC_Cate = com::MakeGuid("D0A18F72-081C-4F91-AD9C-BABC33EB7803");
inline constexpr char16_t kProgId[] = u"Istrimon.QC_Cate";

// Function-table order after IDispatch's seven methods (see method_list.h).
// clang-format off
#define ISTRIMON_QC_CATE_METHODS(METHOD, RESERVED, GAP)                                       \
  /* Kept free for an operation of the category administration. */                           \
  RESERVED(Reserved, 0x60030000)                                                               \
  /* The QC categories (ID, Name, ordered by ID) as a disconnected client-side recordset.      \
     On failure no object (*result null) and the reason in *vstrErr; S_OK either way. */      \
  METHOD(GetCateList, 0x60030001, com::IDispatch*, (BSTR, vstrDB, In), (BSTR, vstrErr, InOut))
// clang-format on

struct _QC_Cate : com::IDispatch {
  using BaseInterface = com::IDispatch;
  static constexpr com::IID iid = kIidQC_Cate;
  static const com::InterfaceDesc& Desc();
  static const com::TypeLibDesc* Lib();

  COM_DECLARE_INTERFACE(ISTRIMON_QC_CATE_METHODS)

 protected:
  ~_QC_Cate() = default;
};

}  // namespace istrimon
