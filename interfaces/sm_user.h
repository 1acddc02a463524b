// Felvaro.SM_User, the ERP's user-session component, as its clients see it: who the current
// user is, which language they work in and which rights they hold. Callers reach it early-bound
// through _SM_User.
#pragma once

#include "platform/com/dispatch.h"
#include "platform/com/method_list.h"
#include "platform/com/types.h"

namespace felvaro {

using com::BSTR;
using com::HRESULT;
using com::VARIANT_BOOL;

inline constexpr com::GUID kLibId = com::MakeGuid("851A1B82-AAD5-4207-91AD-CCADB308F210");
inline constexpr com::IID kIidSM_User = com::MakeGuid("B7EE6B80-76C0-4332-9E29-DC39222F8A64");
inline constexpr com::CLSID kClsidSM_User = com::MakeGuid("E3900FC2-C421-41D9-8CC1-81206FBDE641");
inline constexpr char16_t kProgId[] = u"Felvaro.SM_User";

// The session interface (see method_list.h). Only positions 1, 13 and 17 after IDispatch are
// served here; the other positions belong to operations this server does not offer. Dispatch
// IDs follow the positions.
// clang-format off
#define FELVARO_SM_USER_METHODS(METHOD, RESERVED, GAP)                                        \
  /* The current user's name; on a refusal the error text says why (and is non-empty). */     \
  METHOD(CurrentUserName, 0x60030000, BSTR, (BSTR, vstrErr, InOut))                            \
  GAP(Reserved2) GAP(Reserved3) GAP(Reserved4) GAP(Reserved5) GAP(Reserved6) GAP(Reserved7)    \
  GAP(Reserved8) GAP(Reserved9) GAP(Reserved10) GAP(Reserved11) GAP(Reserved12)                \
  /* One character per comma-separated right code, "1" granted, "0" not. */                  \
  METHOD(QueryRights, 0x6003000C, VARIANT_BOOL,                                                \
         (BSTR, vstrRightCodes, In), (BSTR, vstrRights, InOut), (BSTR, vstrDB, In),            \
         (BSTR, vstrErr, InOut))                                                               \
  GAP(Reserved14) GAP(Reserved15) GAP(Reserved16)                                              \
  /* The user's language code ("T": traditional characters). */                                \
  METHOD(QueryUserLang, 0x60030010, VARIANT_BOOL,                                              \
         (BSTR, vstrLang, InOut), (BSTR, vstrDB, In), (BSTR, vstrErr, InOut))
// clang-format on

struct _SM_User : com::IDispatch {
  using BaseInterface = com::IDispatch;
  static constexpr com::IID iid = kIidSM_User;
  static const com::InterfaceDesc& Desc();
  static const com::TypeLibDesc* Lib();

  COM_DECLARE_INTERFACE(FELVARO_SM_USER_METHODS)

 protected:
  ~_SM_User() = default;
};

}  // namespace felvaro
