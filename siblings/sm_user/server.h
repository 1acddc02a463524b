// The implementation of Felvaro.SM_User and its interceptor.
#pragma once

#include <memory>

#include "interfaces/sm_user.h"
#include "platform/com/dispatch.h"
#include "platform/com/method_list.h"
#include "platform/complus/server.h"

namespace felvaro {

// Who the current user is comes from the object-context runtime, never from an argument.
// Users and languages are read from SM_User, rights from SM_UserRight, in the database the
// call names; nothing is kept between calls.
class SM_User final : public com::ComObject<SM_User, com::DispatchImpl<_SM_User>> {
 public:
  COM_DECLARE_OVERRIDES(FELVARO_SM_USER_METHODS)
};

COMPLUS_INTERCEPTOR(SM_UserInterceptor, _SM_User, FELVARO_SM_USER_METHODS);

}  // namespace felvaro
