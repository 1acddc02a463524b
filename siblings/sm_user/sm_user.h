// Felvaro.SM_User, the ERP's user-session component: who the current user is, which language
// they work in and which rights they hold. Callers reach it early-bound through _SM_User.
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/dispatch.h"
#include "platform/com/typeinfo.h"
#include "platform/com/types.h"
#include "platform/com/unknown.h"

namespace felvaro {

using com::BSTR;
using com::HRESULT;
using com::VARIANT_BOOL;

inline constexpr com::GUID kLibId = com::MakeGuid("851A1B82-AAD5-4207-91AD-CCADB308F210");
inline constexpr com::IID kIidSM_User = com::MakeGuid("B7EE6B80-76C0-4332-9E29-DC39222F8A64");
inline constexpr com::CLSID kClsidSM_User = com::MakeGuid("E3900FC2-C421-41D9-8CC1-81206FBDE641");
inline constexpr char16_t kProgId[] = u"Felvaro.SM_User";

// The session interface. Only positions 1, 13 and 17 (after IDispatch) are served here; the
// other positions belong to operations this server does not offer and answer E_NOTIMPL.
struct _SM_User : com::IDispatch {
  using BaseInterface = com::IDispatch;
  static constexpr com::IID iid = kIidSM_User;
  static const com::InterfaceDesc& Desc();
  static const com::TypeLibDesc* Lib();

  // 1: the current user's name; on a refusal the error text says why (and is non-empty).
  virtual HRESULT CurrentUserName(BSTR* err, BSTR* result) = 0;
  virtual HRESULT Reserved2() = 0;
  virtual HRESULT Reserved3() = 0;
  virtual HRESULT Reserved4() = 0;
  virtual HRESULT Reserved5() = 0;
  virtual HRESULT Reserved6() = 0;
  virtual HRESULT Reserved7() = 0;
  virtual HRESULT Reserved8() = 0;
  virtual HRESULT Reserved9() = 0;
  virtual HRESULT Reserved10() = 0;
  virtual HRESULT Reserved11() = 0;
  virtual HRESULT Reserved12() = 0;
  // 13: one character per comma-separated right code, "1" granted, "0" not.
  virtual HRESULT QueryRights(BSTR rightCodes, BSTR* grants, BSTR db, BSTR* err,
                              VARIANT_BOOL* result) = 0;
  virtual HRESULT Reserved14() = 0;
  virtual HRESULT Reserved15() = 0;
  virtual HRESULT Reserved16() = 0;
  // 17: the user's language code ("T": traditional characters).
  virtual HRESULT QueryUserLang(BSTR* lang, BSTR db, BSTR* err, VARIANT_BOOL* result) = 0;

 protected:
  ~_SM_User() = default;
};

}  // namespace felvaro
