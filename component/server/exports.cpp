// The entry points of libOrlinde.so, the only symbols it exports.
#include "component/qc_artqc.h"
#include "component/remote_proxy.h"
#include "platform/com/activation.h"
#include "platform/complus/server.h"

#define ORLINDE_EXPORT extern "C" __attribute__((visibility("default")))

namespace orlinde {
// How each method uses the database: the three that write take their turn to write when their
// transaction begins; the readers never wait for a writer. Delete writes nothing either, but
// takes no part in the transaction's outcome.
constexpr complus::MethodAccess AccessOf(std::u16string_view method) {
  if (method == u"AddNew" || method == u"Edit" || method == u"SetImage") {
    return complus::MethodAccess::kWrites;
  }
  return method == u"Delete" ? complus::MethodAccess::kLearned : complus::MethodAccess::kReads;
}

// Stands in for a configured QC_ArtQc.
COMPLUS_INTERCEPTOR_WITH_ACCESS(QC_ArtQcInterceptor, _QC_ArtQc, ORLINDE_QC_ARTQC_METHODS,
                                AccessOf);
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

// The early-bound side of a proxy of _QC_ArtQc on a client whose class lives on a host.
ORLINDE_EXPORT com::HRESULT DllGetInterfaceProxy(com::REFIID iid, remote::IRemoteCall* remote,
                                                 void** ppv) {
  return orlinde::CreateRemoteProxy(iid, remote, ppv);
}
