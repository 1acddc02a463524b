// A tiny in-process server for the activation tests: one class, ComTest.Probe.
#include "platform/com/activation.h"
#include "platform/com/error.h"
#include "tests/com/probe.h"

namespace {

class Factory final : public com::ComObject<Factory, com::IClassFactory> {
 public:
  com::HRESULT CreateInstance(com::IUnknown* outer, com::REFIID riid, void** ppv) override {
    // A null ppv is refused before anything is written through it. From here on *ppv stays null
    // unless QueryInterface fills it, so a failure leaves the caller no stale pointer.
    if (!ppv) return com::E_POINTER;
    *ppv = nullptr;
    if (outer) return com::CLASS_E_NOAGGREGATION;
    // Guard turns an exception thrown while the Probe is made into an HRESULT, so that none
    // crosses the COM boundary. An interface the Probe lacks comes back as QueryInterface's own
    // failure.
    return com::Guard([&] { return com::MakeObject<probe::Probe>()->QueryInterface(riid, ppv); });
  }
  com::HRESULT LockServer(int) override { return com::S_OK; }
};

}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT com::HRESULT DllGetClassObject(com::REFCLSID clsid, com::REFIID riid, void** ppv) {
  if (!ppv) return com::E_POINTER;
  *ppv = nullptr;
  if (clsid != probe::kClsid) return com::CLASS_E_CLASSNOTAVAILABLE;
  return com::Guard([&] { return com::MakeObject<Factory>()->QueryInterface(riid, ppv); });
}

EXPORT com::HRESULT DllRegisterServer() {
  // The address of a function in this library tells ModulePath which loaded file to register.
  return com::RegisterTypeLibServer(
      probe::detail::kLibrary, com::ModulePath(reinterpret_cast<const void*>(&DllRegisterServer)));
}

EXPORT com::HRESULT DllUnregisterServer() {
  return com::UnregisterTypeLibServer(probe::detail::kLibrary);
}

// Servers stay loaded once loaded.
EXPORT com::HRESULT DllCanUnloadNow() {
  return com::S_FALSE;
}

EXPORT const com::TypeLibDesc* DllGetTypeLibDesc() {
  return &probe::detail::kLibrary;
}
