// The implementation of Felvaro.SM_User and its interceptor.
#pragma once

#include <memory>

#include "platform/complus/complus.h"
#include "siblings/sm_user/sm_user.h"

namespace felvaro {

// The reserved slots of the interface, the same for the object and its interceptor.
struct SM_UserSlots : com::DispatchImpl<_SM_User> {
  HRESULT Reserved2() override { return com::E_NOTIMPL; }
  HRESULT Reserved3() override { return com::E_NOTIMPL; }
  HRESULT Reserved4() override { return com::E_NOTIMPL; }
  HRESULT Reserved5() override { return com::E_NOTIMPL; }
  HRESULT Reserved6() override { return com::E_NOTIMPL; }
  HRESULT Reserved7() override { return com::E_NOTIMPL; }
  HRESULT Reserved8() override { return com::E_NOTIMPL; }
  HRESULT Reserved9() override { return com::E_NOTIMPL; }
  HRESULT Reserved10() override { return com::E_NOTIMPL; }
  HRESULT Reserved11() override { return com::E_NOTIMPL; }
  HRESULT Reserved12() override { return com::E_NOTIMPL; }
  HRESULT Reserved14() override { return com::E_NOTIMPL; }
  HRESULT Reserved15() override { return com::E_NOTIMPL; }
  HRESULT Reserved16() override { return com::E_NOTIMPL; }
};

// Who the current user is comes from the object-context runtime, never from an argument.
// Users and languages are read from SM_User, rights from SM_UserRight, in the database the
// call names; nothing is kept between calls.
class SM_User final : public com::ComObject<SM_User, SM_UserSlots> {
 public:
  HRESULT CurrentUserName(BSTR* err, BSTR* result) override;
  HRESULT QueryRights(BSTR rightCodes, BSTR* grants, BSTR db, BSTR* err,
                      VARIANT_BOOL* result) override;
  HRESULT QueryUserLang(BSTR* lang, BSTR db, BSTR* err, VARIANT_BOOL* result) override;
};

class SM_UserInterceptor final : public com::ComObject<SM_UserInterceptor, SM_UserSlots> {
 public:
  explicit SM_UserInterceptor(std::shared_ptr<complus::ObjectBinding> binding)
      : binding_(std::move(binding)) {}

  HRESULT CurrentUserName(BSTR* err, BSTR* result) override;
  HRESULT QueryRights(BSTR rightCodes, BSTR* grants, BSTR db, BSTR* err,
                      VARIANT_BOOL* result) override;
  HRESULT QueryUserLang(BSTR* lang, BSTR db, BSTR* err, VARIANT_BOOL* result) override;

 private:
  std::shared_ptr<complus::ObjectBinding> binding_;
};

}  // namespace felvaro
