// The entry points of libOrlinde.so, the only symbols it exports.
#include "component/qc_artqc.h"
#include "platform/com/activation.h"
#include "platform/complus/server.h"

#define ORLINDE_EXPORT extern "C" __attribute__((visibility("default")))

namespace orlinde {
// Stands in for a configured QC_ArtQc.
COMPLUS_INTERCEPTOR(QC_ArtQcInterceptor, _QC_ArtQc, ORLINDE_QC_ARTQC_METHODS);
}  // namespace orlinde

using orlinde::QC_ArtQc;
using orlinde::QC_ArtQcInterceptor;

ORLINDE_EXPORT com::HRESULT DllGetClassObject(com::REFCLSID clsid, com::REFIID riid, void** ppv) {
  if (!ppv) return com::E_POINTER;
  *ppv = nullptr;
  if (clsid != orlinde::kClsidQC_ArtQc) return com::CLASS_E_CLASSNOTAVAILABLE;
  return com::Guard([&] {
    return com::MakeObject<complus::ClassFactory<QC_ArtQc, QC_ArtQcInterceptor>>()->QueryInterface(
        riid, ppv);
  });
}

ORLINDE_EXPORT com::HRESULT DllRegisterServer() {
  return com::Guard([] {
    return com::RegisterTypeLibServer(
        *orlinde::_QC_ArtQc::Lib(),
        com::ModulePath(reinterpret_cast<const void*>(&DllRegisterServer)));
  });
}

ORLINDE_EXPORT com::HRESULT DllUnregisterServer() {
  return com::Guard([] { return com::UnregisterTypeLibServer(*orlinde::_QC_ArtQc::Lib()); });
}

// The server stays loaded for the life of the process, however many objects come and go.
ORLINDE_EXPORT com::HRESULT DllCanUnloadNow() {
  return com::S_FALSE;
}

ORLINDE_EXPORT const com::TypeLibDesc* DllGetTypeLibDesc() {
  return orlinde::_QC_ArtQc::Lib();
}
