// Activation of in-process servers found through the registry, and the helpers servers use
// to register themselves.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/bstr.h"
#include "platform/com/typeinfo.h"
#include "platform/com/unknown.h"

namespace com {

inline constexpr DWORD CLSCTX_INPROC_SERVER = 1;

// "HKEY_CLASSES_ROOT\<ProgID>\CLSID". CO_E_CLASSSTRING when the ProgID is not registered.
HRESULT CLSIDFromProgID(const char16_t* progId, CLSID* out);
HRESULT ProgIDFromCLSID(REFCLSID clsid, BSTR* out);
// A ProgID, or a class ID in braces.
HRESULT CLSIDFromString(const char16_t* text, CLSID* out);

// Loads the server named by HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32 (an absolute path
// to an existing file, never a library search; REGDB_E_CLASSNOTREG, CO_E_DLLNOTFOUND
// otherwise) and asks its DllGetClassObject. Loaded servers stay loaded.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsctx, void* reserved, REFIID riid, void** ppv);
// Creates through the class factory. A class configured in the transaction catalog is created
// through the activation hook (the object-context runtime), which returns its interceptor.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsctx, REFIID riid, void** ppv);

// Throwing helper: creates by ProgID or "{clsid}" and asks for T.
template <class T>
ComPtr<T> CreateInstance(std::u16string_view progIdOrClsid);
void CheckCreate(std::u16string_view progIdOrClsid, REFIID riid, void** ppv);  // throws
template <class T>
ComPtr<T> CreateInstance(std::u16string_view progIdOrClsid) {
  ComPtr<T> p;
  CheckCreate(progIdOrClsid, T::iid, p.out());
  return p;
}

// The object-context runtime installs this to take over creation of configured classes.
// It returns S_FALSE when the class is not configured (plain creation then follows).
using ActivationHook = HRESULT (*)(REFCLSID clsid, IClassFactory* factory, REFIID riid, void** ppv);
void SetActivationHook(ActivationHook hook);

// Remote activation takes over a class whose registration names a remote server; it returns
// S_FALSE for a class served in process. Installed by the platform's remote layer.
using RemoteActivator = HRESULT (*)(REFCLSID clsid, REFIID riid, void** ppv);
void SetRemoteActivator(RemoteActivator activator);

// The four exports every in-process server has, with C linkage and these signatures.
using DllGetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
using DllRegisterServerFn = HRESULT (*)();
using DllCanUnloadNowFn = HRESULT (*)();

// The absolute path of the shared library that contains `address` (dladdr).
std::string ModulePath(const void* address);

// Writes the standard keys for every class and interface of lib: CLSID\{clsid} with its
// name, InprocServer32 (default = modulePath, ThreadingModel), ProgID and TypeLib;
// <ProgID>\CLSID; TypeLib\{libid}\<major.minor>\0\linux = modulePath; Interface\{iid} (and
// each alias's) with ProxyStubClsid32 of the automation marshaller and TypeLib.
HRESULT RegisterTypeLibServer(const TypeLibDesc& lib, const std::string& modulePath);
// Removes exactly what RegisterTypeLibServer wrote.
HRESULT UnregisterTypeLibServer(const TypeLibDesc& lib);

// Calls a server library's DllRegisterServer / DllUnregisterServer (loads it by absolute path).
HRESULT RegisterServerLibrary(const std::string& path, bool unregister);
// The type library a server describes itself with (its exported DllGetTypeLibDesc).
HRESULT GetServerTypeLib(const std::string& path, const TypeLibDesc** out);
using DllGetTypeLibDescFn = const TypeLibDesc* (*)();
// Any other export of a server library (loaded by absolute path, as servers are).
HRESULT GetServerEntry(const std::string& path, const char* name, void** fn);

}  // namespace com
