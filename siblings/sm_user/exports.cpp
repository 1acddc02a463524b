// The entry points of libFelvaro.so, the only symbols it exports.
#include "platform/com/activation.h"
#include "platform/complus/server.h"
#include "siblings/sm_user/server.h"

// Connects COM activation to SM_User: a request for its class ID gets a factory that pairs the
// class with its interceptor, and registration works from the interface's type-library descriptor.
// Calls that may throw run under Guard, since no exception may cross these C entry points.
#define FELVARO_EXPORT extern "C" __attribute__((visibility("default")))

FELVARO_EXPORT com::HRESULT DllGetClassObject(com::REFCLSID clsid, com::REFIID riid, void** ppv) {
  if (!ppv) return com::E_POINTER;
  *ppv = nullptr;
  if (clsid != felvaro::kClsidSM_User) return com::CLASS_E_CLASSNOTAVAILABLE;
  return com::Guard([&] {
    return com::MakeObject<complus::ClassFactory<felvaro::SM_User, felvaro::SM_UserInterceptor>>()
        ->QueryInterface(riid, ppv);
  });
}

FELVARO_EXPORT com::HRESULT DllRegisterServer() {
  return com::Guard([] {
    return com::RegisterTypeLibServer(
        *felvaro::_SM_User::Lib(),
        com::ModulePath(reinterpret_cast<const void*>(&DllRegisterServer)));
  });
}

FELVARO_EXPORT com::HRESULT DllUnregisterServer() {
  return com::Guard([] { return com::UnregisterTypeLibServer(*felvaro::_SM_User::Lib()); });
}

FELVARO_EXPORT com::HRESULT DllCanUnloadNow() {
  // S_FALSE tells a host that asks to keep the library loaded.
  return com::S_FALSE;
}

FELVARO_EXPORT const com::TypeLibDesc* DllGetTypeLibDesc() {
  return felvaro::_SM_User::Lib();
}
