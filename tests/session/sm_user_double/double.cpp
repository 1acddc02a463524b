// A stand-in for Felvaro.SM_User whose answers the test sets in the registry, under
// HKLM\Software\OrlindeTests\SmUserDouble:
//   Lang, Grants, UserName  what QueryUserLang, QueryRights and CurrentUserName answer
//                           (defaults "S", "11", "tester")
//   LangAnswer, RightsAnswer "0" makes that operation answer False (default "1")
//   Err                     text written into the error text by a False answer, and by
//                           CurrentUserName whenever it is set
//   Fault                   name of an operation that fails as a call (E_FAIL, error info)
//   Calls                   each operation appends its name and ";" here
// It registers under the ProgID Felvaro.SM_User with a class ID of its own, so that
// registering it replaces the real server for the rest of the test.
#include <string>

#include "interfaces/sm_user.h"
#include "platform/com/activation.h"
#include "platform/complus/server.h"
#include "platform/registry/registry.h"

namespace smdouble {
namespace {

using com::BSTR;
using com::HRESULT;
using com::VARIANT;
using com::VARIANT_BOOL;

inline constexpr com::GUID kLibId = com::MakeGuid("6F0A1C3D-92B4-4E57-A8D1-3C7B5E9F2A04");
inline constexpr com::CLSID kClsid = com::MakeGuid("7E1B2D4C-A3C5-4F68-B9E2-4D8C6FA03B15");
constexpr char16_t kScript[] = u"Software\\OrlindeTests\\SmUserDouble";

std::u16string Setting(std::u16string_view name, std::u16string_view fallback) {
  std::u16string v;
  if (reg::GetString(reg::HKEY_LOCAL_MACHINE, kScript, name, &v) != reg::ERROR_SUCCESS) {
    return std::u16string(fallback);
  }
  return v;
}
bool Has(std::u16string_view name) {
  std::u16string v;
  return reg::GetString(reg::HKEY_LOCAL_MACHINE, kScript, name, &v) == reg::ERROR_SUCCESS;
}

void Assign(BSTR* out, std::u16string_view text) {
  com::SysFreeString(*out);
  *out = com::SysAllocStringLen(text.data(), static_cast<std::uint32_t>(text.size()));
}

// Records the call; true when the script makes this operation fail as a call.
bool Enter(std::u16string_view op) {
  reg::SetString(reg::HKEY_LOCAL_MACHINE, kScript, u"Calls",
                 Setting(u"Calls", u"") + std::u16string(op) + u";");
  if (Setting(u"Fault", u"") != op) return false;
  com::SetErrorInfo(u"SmUserDouble", u"scripted fault");
  return true;
}

class Double final : public com::ComObject<Double, com::DispatchImpl<felvaro::_SM_User>> {
 public:
  HRESULT CurrentUserName(BSTR* err, BSTR* result) override {
    *result = nullptr;
    if (Enter(u"CurrentUserName")) return com::E_FAIL;
    if (Has(u"Err")) Assign(err, Setting(u"Err", u""));
    *result = com::Bstr(Setting(u"UserName", u"tester")).Detach();
    return com::S_OK;
  }
  HRESULT QueryRights(BSTR, BSTR* grants, BSTR, BSTR* err, VARIANT_BOOL* result) override {
    *result = com::VARIANT_FALSE;
    if (Enter(u"QueryRights")) return com::E_FAIL;
    if (Setting(u"RightsAnswer", u"1") == u"0") {
      Assign(err, Setting(u"Err", u""));
      return com::S_OK;
    }
    Assign(grants, Setting(u"Grants", u"11"));
    *result = com::VARIANT_TRUE;
    return com::S_OK;
  }
  HRESULT QueryUserLang(BSTR* lang, BSTR, BSTR* err, VARIANT_BOOL* result) override {
    *result = com::VARIANT_FALSE;
    if (Enter(u"QueryUserLang")) return com::E_FAIL;
    if (Setting(u"LangAnswer", u"1") == u"0") {
      Assign(err, Setting(u"Err", u""));
      return com::S_OK;
    }
    Assign(lang, Setting(u"Lang", u"S"));
    *result = com::VARIANT_TRUE;
    return com::S_OK;
  }
  COM_RESERVED_SLOTS(FELVARO_SM_USER_METHODS)
};

COMPLUS_INTERCEPTOR(Interceptor, felvaro::_SM_User, FELVARO_SM_USER_METHODS);

// The description is borrowed from the real interface; only the class and library differ.
constexpr com::CustomData kSupported[] = {{com::kTxSupported, 0}};
const com::CoClassDesc kClass{
    u"SM_User", kClsid,          1, 0, com::TYPEFLAG_FCANCREATE, &felvaro::_SM_User::Desc(),
    kSupported, felvaro::kProgId};
const com::InterfaceDesc* const kInterfaces[] = {&felvaro::_SM_User::Desc()};
const com::CoClassDesc* const kClasses[] = {&kClass};
constexpr std::u16string_view kImports[] = {u"stdole2"};
const com::TypeLibDesc kLibrary{u"FelvaroDouble", kLibId,   1,           0,        0x409,
                                u"test double",   kImports, kInterfaces, kClasses, {}};

}  // namespace
}  // namespace smdouble

#define DOUBLE_EXPORT extern "C" __attribute__((visibility("default")))

DOUBLE_EXPORT com::HRESULT DllGetClassObject(com::REFCLSID clsid, com::REFIID riid, void** ppv) {
  *ppv = nullptr;
  if (clsid != smdouble::kClsid) return com::CLASS_E_CLASSNOTAVAILABLE;
  return com::MakeObject<complus::ClassFactory<smdouble::Double, smdouble::Interceptor>>()
      ->QueryInterface(riid, ppv);
}
DOUBLE_EXPORT com::HRESULT DllRegisterServer() {
  return com::RegisterTypeLibServer(
      smdouble::kLibrary, com::ModulePath(reinterpret_cast<const void*>(&DllRegisterServer)));
}
DOUBLE_EXPORT com::HRESULT DllUnregisterServer() {
  return com::UnregisterTypeLibServer(smdouble::kLibrary);
}
DOUBLE_EXPORT com::HRESULT DllCanUnloadNow() {
  return com::S_FALSE;
}
DOUBLE_EXPORT const com::TypeLibDesc* DllGetTypeLibDesc() {
  return &smdouble::kLibrary;
}
