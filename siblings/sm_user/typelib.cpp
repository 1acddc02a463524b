// The type description of library Felvaro: the interface _SM_User (the three operations it
// serves) and the class SM_User, which supports a transaction.
#include <string_view>

#include "platform/com/invoke.h"
#include "siblings/sm_user/sm_user.h"

namespace felvaro {
namespace {

using com::ParamDesc;
using com::VARIANT;

constexpr std::uint8_t kIn = com::PARAMFLAG_FIN;
constexpr std::uint8_t kInOut = com::PARAMFLAG_FIN | com::PARAMFLAG_FOUT;
constexpr std::uint8_t kRet = com::PARAMFLAG_FOUT | com::PARAMFLAG_FRETVAL;

_SM_User* Self(com::IUnknown* p) {
  return static_cast<_SM_User*>(p);
}

constexpr ParamDesc kCurrentUserNameParams[] = {{u"vstrErr", com::VT_BSTR, kInOut}};
com::HRESULT InvokeCurrentUserName(com::IUnknown* self, VARIANT* a, VARIANT* ret) {
  BSTR name = nullptr;
  return com::BstrResult(Self(self)->CurrentUserName(a[0].pbstrVal, &name), name, ret);
}

constexpr ParamDesc kQueryRightsParams[] = {{u"vstrRightCodes", com::VT_BSTR, kIn},
                                            {u"vstrRights", com::VT_BSTR, kInOut},
                                            {u"vstrDB", com::VT_BSTR, kIn},
                                            {u"vstrErr", com::VT_BSTR, kInOut}};
com::HRESULT InvokeQueryRights(com::IUnknown* self, VARIANT* a, VARIANT* ret) {
  VARIANT_BOOL b = com::VARIANT_FALSE;
  return com::BoolResult(
      Self(self)->QueryRights(a[0].bstrVal, a[1].pbstrVal, a[2].bstrVal, a[3].pbstrVal, &b), b,
      ret);
}

constexpr ParamDesc kQueryUserLangParams[] = {{u"vstrLang", com::VT_BSTR, kInOut},
                                              {u"vstrDB", com::VT_BSTR, kIn},
                                              {u"vstrErr", com::VT_BSTR, kInOut}};
com::HRESULT InvokeQueryUserLang(com::IUnknown* self, VARIANT* a, VARIANT* ret) {
  VARIANT_BOOL b = com::VARIANT_FALSE;
  return com::BoolResult(Self(self)->QueryUserLang(a[0].pbstrVal, a[1].bstrVal, a[2].pbstrVal, &b),
                         b, ret);
}

// Dispatch IDs follow the function-table positions (1st, 13th, 17th).
constexpr com::MethodDesc kMethods[] = {
    {u"CurrentUserName",
     0x60030000,
     kCurrentUserNameParams,
     {u"", com::VT_BSTR, kRet},
     &InvokeCurrentUserName},
    {u"QueryRights", 0x6003000C, kQueryRightsParams, {u"", com::VT_BOOL, kRet}, &InvokeQueryRights},
    {u"QueryUserLang",
     0x60030010,
     kQueryUserLangParams,
     {u"", com::VT_BOOL, kRet},
     &InvokeQueryUserLang},
};

const com::InterfaceDesc kInterface{
    u"_SM_User",
    kIidSM_User,
    1,
    0,
    com::TYPEFLAG_FHIDDEN | com::TYPEFLAG_FDUAL | com::TYPEFLAG_FNONEXTENSIBLE |
        com::TYPEFLAG_FOLEAUTOMATION,
    kMethods,
};

constexpr com::CustomData kClassCustom[] = {{com::kTxSupported, 0}};

const com::CoClassDesc kClass{
    u"SM_User", kClsidSM_User, 1, 0, com::TYPEFLAG_FCANCREATE, &kInterface, kClassCustom,
    kProgId,    u"Apartment",
};

constexpr std::u16string_view kImports[] = {u"stdole2"};
const com::InterfaceDesc* const kInterfaces[] = {&kInterface};
const com::CoClassDesc* const kClasses[] = {&kClass};

const com::TypeLibDesc kLibrary{
    u"Felvaro", kLibId, 1, 0, 0x409, u"ERP user session", kImports, kInterfaces, kClasses, {},
};

}  // namespace

const com::InterfaceDesc& _SM_User::Desc() {
  return kInterface;
}
const com::TypeLibDesc* _SM_User::Lib() {
  return &kLibrary;
}

}  // namespace felvaro
